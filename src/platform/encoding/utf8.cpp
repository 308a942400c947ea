/*
 * Decodes UTF-8 by one rule: scan judges the sequence at an offset and says how many bytes to
 * consume and whether they form a whole one. The validator stops at the first sequence that is not
 * whole, while the lossy conversion writes a replacement there and goes on. Both move forward by
 * the returned length, which is at least 1, so their loops end. The string_view overloads view the
 * same memory as bytes, without a copy.
 */
#include "platform/encoding/utf8.hpp"

#include <cstdint>

namespace zelvo::platform::encoding {
namespace {

struct Step {
  std::size_t length;  // bytes taken: the whole sequence, or its invalid subpart
  bool whole;
};

// `at` must be below bytes.size(), since the lead byte is read unchecked.
Step scan(ByteView bytes, std::size_t at) {
  const std::uint8_t lead = bytes[at];
  if (lead < 0x80) return {1, true};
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
    return {1, false};
  }
  std::size_t k = 1;
  for (; k < length && at + k < bytes.size(); ++k) {
    const std::uint8_t b = bytes[at + k];
    const bool fits = k == 1 ? (b >= low && b <= high) : (b & 0xC0) == 0x80;
    // The byte that does not fit is left for the next scan. F0 9F 98 41 fails at k = 3 and returns
    // {3, false}, so the 41 is still read as "A".
    if (!fits) return {k, false};
  }
  return {k, k == length};
}

ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

bool is_valid_utf8(ByteView bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const auto step = scan(bytes, at);
    if (!step.whole) return false;
    at += step.length;
  }
  return true;
}

bool is_valid_utf8(std::string_view text) { return is_valid_utf8(bytes_of(text)); }

std::size_t utf8_sequence_length(std::string_view text) {
  const auto step = scan(bytes_of(text), 0);
  return step.whole ? step.length : 0;
}

std::string utf8_lossy(ByteView bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const auto step = scan(bytes, at);
    if (step.whole) {
      text.append(reinterpret_cast<const char*>(bytes.data() + at), step.length);
    } else {
      text += "\xEF\xBF\xBD";
    }
    at += step.length;
  }
  return text;
}

std::string utf8_lossy(std::string_view text) { return utf8_lossy(bytes_of(text)); }

}  // namespace zelvo::platform::encoding
