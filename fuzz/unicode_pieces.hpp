#pragma once

// The reading of a request line that the HTTP readers' fuzz targets compare
// with: decode the bytes (each invalid sequence one U+FFFD), then cut the text
// at runs of Unicode White_Space code points.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::fuzz {

inline bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at `at` of well-formed UTF-8 and its length.
inline std::pair<char32_t, std::size_t> code_point(std::string_view text, std::size_t at) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + k])); };
  if (b(0) < 0x80) return {b(0), 1};
  if (b(0) < 0xE0) return {(b(0) & 0x1F) << 6 | (b(1) & 0x3F), 2};
  if (b(0) < 0xF0) return {(b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F), 3};
  return {(b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F), 4};
}

// The pieces of well-formed UTF-8 text between runs of white space.
inline std::vector<std::string> pieces(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (std::size_t at = 0; at < text.size();) {
    const auto [c, length] = code_point(text, at);
    if (is_unicode_white_space(c)) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(at, length));
    }
    at += length;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace zelvo::fuzz
