/*
 * Converts between an opcode with its TLV records and the byte frame that carries them.
 * encode_frame sizes the buffer first and then writes, while decode_frame walks a cursor over the
 * records and copies each value, so its result does not depend on the input buffer. Oversized
 * values throw when encoding; malformed input comes back as a FrameError.
 */
#include "adoption/framing/frame.hpp"

#include <stdexcept>
#include <string>

namespace zelvo::adoption::framing {

// The pointer refers into `tlvs` and is valid only until that vector changes or goes away.
const Tlv* DecodedFrame::find(std::uint8_t tag) const {
  for (const Tlv& tlv : tlvs) {
    if (tlv.tag == tag) return &tlv;
  }
  return nullptr;
}

Bytes encode_frame(std::uint8_t op, const std::vector<Tlv>& tlvs) {
  std::size_t size = 2;
  for (const Tlv& tlv : tlvs) {
    if (tlv.value.size() > kMaxTlvValue) {
      throw std::length_error("TLV tag " + std::to_string(tlv.tag) + " value of " +
                              std::to_string(tlv.value.size()) + " bytes does not fit a frame");
    }
    // Tag and length take 3 bytes: values of 2 and 0 bytes give 2 + 5 + 3 = 10.
    size += 3 + tlv.value.size();
  }
  Bytes out;
  out.reserve(size);
  out.push_back(PROTO_VER);
  out.push_back(op);
  for (const Tlv& tlv : tlvs) {
    // The size check in the first loop keeps this cast from cutting the length short.
    const auto n = static_cast<std::uint16_t>(tlv.value.size());
    out.push_back(tlv.tag);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n & 0xFF));
    out.insert(out.end(), tlv.value.begin(), tlv.value.end());
  }
  return out;
}

FrameResult<DecodedFrame> decode_frame(ByteView frame) {
  const std::size_t size = frame.size();
  if (size < 2) return std::unexpected(FrameError::too_short());
  if (frame[0] != PROTO_VER) return std::unexpected(FrameError::bad_version(frame[0]));

  DecodedFrame decoded;
  decoded.op = frame[1];
  std::size_t p = 2;
  while (p < size) {
    // Compare against what remains rather than p + 3 + n, so no sum can wrap.
    if (size - p < 3) return std::unexpected(FrameError::truncated_tlv());
    const std::uint8_t tag = frame[p];
    // Length bytes 01 02 mean 258; zero is valid and gives an empty value.
    const std::size_t n = (std::size_t{frame[p + 1]} << 8) | frame[p + 2];
    p += 3;
    if (size - p < n) return std::unexpected(FrameError::truncated_tlv());
    decoded.tlvs.push_back(Tlv{tag, Bytes(frame.begin() + p, frame.begin() + p + n)});
    p += n;
  }
  return decoded;
}

}  // namespace zelvo::adoption::framing
