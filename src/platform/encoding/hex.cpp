/*
 * Writes each byte as two hex digits, high half first, and reads such pairs back; both encoders
 * share encode and differ only in the digit table.
 */
#include "platform/encoding/hex.hpp"

#include <cstdint>

namespace zelvo::platform::encoding {
namespace {

std::string encode(ByteView bytes, const char* digits) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

// Gives 0 to 15, or -1 for a character that is not a hex digit, so the caller must test the sign
// before combining halves.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(ByteView bytes) { return encode(bytes, "0123456789abcdef"); }

std::string hex_encode_upper(ByteView bytes) { return encode(bytes, "0123456789ABCDEF"); }

Result<Bytes> hex_decode(std::string_view text) {
  // Keeps text[i + 1] in range in the loop below. Empty text passes and decodes to no bytes.
  if (text.size() % 2 != 0) return fail("hex: odd number of digits");
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) {
      // Names the first bad digit of the pair: offset 0 for "g0" and for "gg", 1 for "0g".
      return fail("hex: invalid digit at offset " + std::to_string(high < 0 ? i : i + 1));
    }
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

}  // namespace zelvo::platform::encoding
