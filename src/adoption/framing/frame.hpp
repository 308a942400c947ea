#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "adoption/framing/frame_error.hpp"
#include "platform/common/bytes.hpp"

namespace zelvo::adoption::framing {

// Frame on the wire: version byte, opcode byte, then TLV records back to back
// (tag, 16-bit big-endian length, value) filling the frame exactly. There is no
// total length and no checksum: one frame is one characteristic value.
inline constexpr std::uint8_t PROTO_VER = 0x01;

// The length field cannot say more than this.
inline constexpr std::size_t kMaxTlvValue = 0xFFFF;

struct Tlv {
  std::uint8_t tag = 0;
  Bytes value;

  bool operator==(const Tlv&) const = default;
};

struct DecodedFrame {
  std::uint8_t op = 0;
  std::vector<Tlv> tlvs;  // wire order, duplicates kept

  // The first record with this tag, or nullptr: every lookup ignores later duplicates.
  const Tlv* find(std::uint8_t tag) const;

  bool operator==(const DecodedFrame&) const = default;
};

// Writes the records in the given order. A value longer than kMaxTlvValue is a
// programming error (no frame that long fits a Bluetooth write) and throws
// std::length_error rather than writing a length that disagrees with the value.
Bytes encode_frame(std::uint8_t op, const std::vector<Tlv>& tlvs);

// Pure; does not look at the opcode. On error nothing partial is returned.
FrameResult<DecodedFrame> decode_frame(ByteView frame);

}  // namespace zelvo::adoption::framing
