/*
 * Helpers for showing and matching console text by code point instead of by byte. Raw bytes are
 * decoded first, with invalid sequences replaced; trimming, cutting and quoting then rely on valid
 * UTF-8. trim_unicode and first_chars answer views into the caller's text, which must outlive
 * them, while quote_escaped builds a new string.
 */
#include "firmware_flash/line_text.hpp"

#include "platform/encoding/utf8.hpp"

#include <cstdint>
#include <cstdio>

namespace zelvo::firmware_flash {
namespace {


// U+00E9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// One code point of valid UTF-8 at `at`; advances `at`.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  // Clips a sequence cut off at the end of the text, so the loop below reads no byte past it. The
  // caller must pass an index inside the text.
  if (at + len > text.size()) len = text.size() - at;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  at += len;
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Bytes of the code point that ends at `end` (exclusive) in valid UTF-8.
std::size_t last_code_point_length(std::string_view text, std::size_t end) {
  // Needs end above 0, which the loop in trim_unicode ensures. Continuation bytes have the top
  // bits 10, so for U+3000 (E3 80 80) this steps back twice and answers 3.
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return end - start;
}

}  // namespace

std::string decode_utf8_lossy(ByteView bytes) { return platform::encoding::utf8_lossy(bytes); }

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    // A scratch index: begin moves on only when the code point proves to be white space.
    std::size_t next = begin;
    if (!is_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  // For text that is all white space the first loop has already brought begin to the end, so this
  // one does not run and the result is empty.
  while (end > begin) {
    const std::size_t len = last_code_point_length(text, end);
    std::size_t at = end - len;
    if (!is_white_space(next_code_point(text, at))) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  // Counts code points, so a cut never splits a character: 60 two-byte characters keep 120 bytes.
  for (std::size_t n = 0; n < count && at < text.size(); ++n) next_code_point(text, at);
  return text.substr(0, at);
}

std::string quote_escaped(std::string_view text) {
  std::string out = "\"";
  std::size_t at = 0;
  while (at < text.size()) {
    const char32_t c = next_code_point(text, at);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          append_utf8(out, c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace zelvo::firmware_flash
