/*
 * Takes command texts apart at UTF-8 character boundaries. Two decoders carry the work, one
 * reading the character at the front and one the character at the end; both give none for empty
 * text or malformed bytes, which is what stops the trimming and stripping loops. Those return
 * views into the caller's text, so that text must outlive them, while the command name is a copy
 * of its own.
 */
#include "v1_transport/command_text.hpp"

#include <cstdint>
#include <optional>

namespace zelvo::v1_transport {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// The UTF-8 sequence at the start of `text`, or none when it is not a valid,
// shortest-form sequence of a scalar value.
std::optional<Decoded> decode_first(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto lead = static_cast<std::uint8_t>(text[0]);
  std::size_t length = 0;
  char32_t cp = 0;
  if (lead < 0x80) return Decoded{lead, 1};
  // 0xC0 and 0xC1 are left out because they could only begin overlong two-byte forms, so the
  // overlong test below needs to cover just lengths 3 and 4.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    if ((byte & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte & 0x3F);
  }
  // For example, E0 9F BF decodes to 0x7FF, which fits in two bytes and is therefore refused.
  const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
  const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
  if (overlong || surrogate || cp > 0x10FFFF) return std::nullopt;
  return Decoded{cp, length};
}

// The UTF-8 sequence that ends `text`, found by stepping back over at most
// three continuation bytes.
std::optional<Decoded> decode_last(std::string_view text) {
  for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    const auto byte = static_cast<std::uint8_t>(text[text.size() - length]);
    if ((byte & 0xC0) == 0x80) continue;
    const auto decoded = decode_first(text.substr(text.size() - length));
    // The lengths must agree: for "A" followed by a stray continuation byte, two bytes were
    // stepped over but "A" decodes as one, so the text does not end in a valid character.
    if (decoded && decoded->length == length) return decoded;
    return std::nullopt;
  }
  return std::nullopt;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::size_t leading_white_space(std::string_view text) {
  std::size_t length = 0;
  while (true) {
    const auto first = decode_first(text.substr(length));
    if (!first || !is_white_space(first->code_point)) return length;
    length += first->length;
  }
}

std::string_view trim_white_space(std::string_view text) {
  text.remove_prefix(leading_white_space(text));
  while (true) {
    const auto last = decode_last(text);
    if (!last || !is_white_space(last->code_point)) break;
    text.remove_suffix(last->length);
  }
  return text;
}

std::string command_name(std::string_view text) {
  // The cut comes before the trim, so white space in front of the colon goes too: " set : 1" gives
  // "SET".
  std::string name(trim_white_space(text.substr(0, text.find(':'))));
  // Working byte by byte is sound here, because no byte of a multi-byte UTF-8 character falls in
  // the range a to z.
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

std::string_view strip_leading_letters(std::string_view text) {
  while (true) {
    const auto first = decode_first(text);
    if (!first || (first->code_point != U'-' && !is_alphabetic(first->code_point))) break;
    text.remove_prefix(first->length);
  }
  return text;
}

}  // namespace zelvo::v1_transport
