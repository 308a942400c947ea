#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "adoption/framing/frame.hpp"
#include "adoption/framing/frame_error.hpp"

namespace zelvo::adoption::framing {

// The device's one-byte result, carried in TLV 0x00 of every reply.
enum class ResultCode : std::uint8_t {
  Ok = 0,
  NotInAdoptionMode = 1,
  BondsFull = 2,
  PinRateLimited = 3,
  PinLockout = 4,
  NotAuthorized = 5,
  StaleProof = 6,
  WeakPin = 7,
  InvalidSequence = 8,
  UnknownPeer = 9,
  InternalError = 10,
  InvalidArgs = 11,
  ChunkOverflow = 12,
  ChunkSequenceError = 13,
  TimeoutInProgress = 14,
  PairingFailed = 15,
  BondStoreFull = 16,
  Busy = 17,
  ChannelRequired = 18,
  NotInPairingMode = 19,
  EnrollStoreFull = 20,
};

inline constexpr std::uint8_t kMaxResultCode = 20;

// The text form messages embed: the variant name ("Ok", "NotAuthorized", …).
std::string_view result_code_name(ResultCode code);

// None for a byte above 20.
std::optional<ResultCode> result_code_from_byte(std::uint8_t value);

// The one rule by which every reply's result is read: the first TLV 0x00 must
// be present (MissingResultTag), one byte long (BadTlvLength with tag 0x00,
// expected 1) and a known code (UnknownResultCode).
FrameResult<ResultCode> read_result(const DecodedFrame& frame);

}  // namespace zelvo::adoption::framing
