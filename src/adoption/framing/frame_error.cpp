/*
 * Renders a FrameError as text in two forms, choosing by `kind` and reading only the fields that
 * kind fills in. Callers embed both forms in their messages, so a change of wording here shows
 * there.
 */
#include "adoption/framing/frame_error.hpp"

namespace zelvo::adoption::framing {
namespace {

// A byte as the display texts show it: 0x and two lowercase hex digits.
std::string hex_byte(std::uint8_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // The high four bits pick the first digit, the low four the second: 47 gives 0x2f.
  return {'0', 'x', kDigits[value >> 4], kDigits[value & 0x0F]};
}

}  // namespace

std::string FrameError::display() const {
  switch (kind) {
    case Kind::TooShort:
      return "frame too short";
    case Kind::BadVersion:
      return "unexpected protocol version " + hex_byte(byte);
    case Kind::TruncatedTlv:
      return "truncated TLV record";
    case Kind::MissingResultTag:
      return "response missing result tag 0x00";
    case Kind::UnknownResultCode:
      return "unknown result code " + hex_byte(byte);
    // The tag is shown in hex, the two lengths in decimal.
    case Kind::BadTlvLength:
      return "TLV tag=" + hex_byte(tag) + ": expected " + std::to_string(expected) + " bytes, got " +
             std::to_string(got);
  }
  return "unknown frame error";
}

std::string FrameError::debug() const {
  switch (kind) {
    case Kind::TooShort:
      return "TooShort";
    case Kind::BadVersion:
      // Decimal here, where display() uses hex: version byte 0x10 reads BadVersion(16).
      return "BadVersion(" + std::to_string(byte) + ")";
    case Kind::TruncatedTlv:
      return "TruncatedTlv";
    case Kind::MissingResultTag:
      return "MissingResultTag";
    case Kind::UnknownResultCode:
      return "UnknownResultCode(" + std::to_string(byte) + ")";
    case Kind::BadTlvLength:
      return "BadTlvLength { tag: " + std::to_string(tag) + ", expected: " + std::to_string(expected) +
             ", got: " + std::to_string(got) + " }";
  }
  // Only a `kind` outside the enum gets here.
  return "UnknownFrameError";
}

}  // namespace zelvo::adoption::framing
