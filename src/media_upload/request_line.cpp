#include "media_upload/request_line.hpp"

#include <cstddef>
#include <utility>
#include <vector>

namespace zelvo::media_upload {
namespace {

// Length in bytes of the Unicode white space that starts at `at`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t k) -> unsigned {
    return at + k < s.size() ? static_cast<unsigned char>(s[at + k]) : 0x100;
  };
  const unsigned b0 = byte(0);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (b0 == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (b0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;
  if (b0 == 0xE2 && byte(1) == 0x80) {
    const unsigned b2 = byte(2);
    return ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
  }
  if (b0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;
  if (b0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;
  return 0;
}

}  // namespace

// Working on the raw bytes gives the same pieces as decoding first: every
// piece compared is ASCII, and an invalid sequence never hides white space.
RequestLine request_line(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string> pieces;
  std::size_t i = 0;
  while (i < line.size() && pieces.size() < 2) {
    if (std::size_t w = white_space_at(line, i)) {
      i += w;
      continue;
    }
    std::size_t end = i;
    while (end < line.size() && white_space_at(line, end) == 0) ++end;
    pieces.emplace_back(line.substr(i, end - i));
    i = end;
  }
  pieces.resize(2);
  return {std::move(pieces[0]), std::move(pieces[1])};
}

}  // namespace zelvo::media_upload
