/*
 * Checks UTF-8 in one pass: the lead byte sets the sequence length and the second byte's range,
 * later bytes need only be continuations.
 */
#include "show_container/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace zelvo::show_container::detail {

bool is_valid_utf8(ByteView bytes) {
  std::size_t at = 0;
  const std::size_t n = bytes.size();
  while (at < n) {
    const std::uint8_t lead = bytes[at];
    if (lead < 0x80) {
      ++at;
      continue;
    }
    std::size_t length = 0;
    std::uint8_t low = 0x80;  // the range allowed for the second byte
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      // Catches stray continuations (80 to BF), C0 and C1, which could only start overlong forms,
      // and F5 upwards.
      return false;
    }
    // Keeps the reads below in bounds: E2 82 at the end has 2 bytes left of 3 and fails.
    if (n - at < length) return false;
    if (bytes[at + 1] < low || bytes[at + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if ((bytes[at + k] & 0xC0) != 0x80) return false;
    }
    at += length;
  }
  return true;
}

}  // namespace zelvo::show_container::detail
