/*
 * Turns the device's one-byte result into a ResultCode and into text. read_result finds the record
 * in a decoded frame and passes its byte to result_code_from_byte, while result_code_name serves
 * the message text. Both conversions rely on the codes running from 0 to kMaxResultCode without
 * gaps.
 */
#include "adoption/framing/result_code.hpp"

#include <array>

#include "adoption/framing/tags.hpp"

namespace zelvo::adoption::framing {
namespace {

// The position is the code: index 5 holds "NotAuthorized". A code added to the enum needs its name
// here and a higher kMaxResultCode; a forgotten last name would compile as an empty text.
constexpr std::array<std::string_view, kMaxResultCode + 1> kNames{
    "Ok",
    "NotInAdoptionMode",
    "BondsFull",
    "PinRateLimited",
    "PinLockout",
    "NotAuthorized",
    "StaleProof",
    "WeakPin",
    "InvalidSequence",
    "UnknownPeer",
    "InternalError",
    "InvalidArgs",
    "ChunkOverflow",
    "ChunkSequenceError",
    "TimeoutInProgress",
    "PairingFailed",
    "BondStoreFull",
    "Busy",
    "ChannelRequired",
    "NotInPairingMode",
    "EnrollStoreFull",
};

}  // namespace

std::string_view result_code_name(ResultCode code) {
  // The enum can hold any byte, so 21 fails the test against 21 names and gives "Unknown".
  const auto index = static_cast<std::size_t>(code);
  return index < kNames.size() ? kNames[index] : std::string_view("Unknown");
}

std::optional<ResultCode> result_code_from_byte(std::uint8_t value) {
  if (value > kMaxResultCode) return std::nullopt;
  return static_cast<ResultCode>(value);
}

FrameResult<ResultCode> read_result(const DecodedFrame& frame) {
  const Tlv* record = frame.find(tags::kResult);
  if (record == nullptr) return std::unexpected(FrameError::missing_result_tag());
  // Must precede the value[0] reads below, since an empty value has no first byte.
  if (record->value.size() != 1) {
    return std::unexpected(FrameError::bad_tlv_length(tags::kResult, 1, record->value.size()));
  }
  const auto code = result_code_from_byte(record->value[0]);
  if (!code) return std::unexpected(FrameError::unknown_result_code(record->value[0]));
  // A refusal such as Busy is still a successful read; callers compare the code with Ok
  // themselves.
  return *code;
}

}  // namespace zelvo::adoption::framing
