/*
 * Turns the text of a LAN key into its 32 bytes. decode_key trims the text, decodes it as base64
 * and checks the length before it copies, so a failure yields a message and never part of a key.
 * Trimming only narrows a view and copies nothing.
 */
#include "lan_client/keys.hpp"

#include <algorithm>
#include <array>

#include "platform/encoding/base64.hpp"

namespace zelvo::lan_client {
namespace {

constexpr std::string_view kDecoderPrefix = "base64: ";

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Unicode white space outside ASCII, as UTF-8.
constexpr std::array<std::string_view, 17> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
};
constexpr std::array<std::string_view, 2> kMoreWideSpaces = {"\xE2\x81\x9F", "\xE3\x80\x80"};

// The byte length of one white-space character at the front, 0 for none: 1 for a tab, 3 for
// U+3000, so a multi-byte character goes whole.
std::size_t leading_space(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_space(text.front())) return 1;
  auto starts = [&](std::string_view s) { return text.starts_with(s); };
  for (auto s : kWideSpaces)
    if (starts(s)) return s.size();
  for (auto s : kMoreWideSpaces)
    if (starts(s)) return s.size();
  return 0;
}

std::size_t trailing_space(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_space(text.back())) return 1;
  auto ends = [&](std::string_view s) { return text.ends_with(s); };
  for (auto s : kWideSpaces)
    if (ends(s)) return s.size();
  for (auto s : kMoreWideSpaces)
    if (ends(s)) return s.size();
  return 0;
}

}  // namespace

// The result points into `text`, whose buffer must outlive it. Text of nothing but white space
// ends up empty.
std::string_view trim_white_space(std::string_view text) {
  while (auto n = leading_space(text)) text.remove_prefix(n);
  while (auto n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

Result<Key> decode_key(std::string_view text) {
  auto bytes = platform::encoding::base64_decode(trim_white_space(text));
  if (!bytes) {
    std::string_view fault = bytes.error();
    if (fault.starts_with(kDecoderPrefix)) fault.remove_prefix(kDecoderPrefix.size());
    return fail("bad LAN key base64: " + std::string(fault));
  }
  Key key;
  // std::copy checks no bounds, so the sizes must match before it writes into `key`.
  if (bytes->size() != key.size()) return fail("LAN key must be exactly 32 bytes");
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace zelvo::lan_client
