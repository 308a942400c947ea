/*
 * Turns a label and some byte strings into a hashed file name, and reads back the one number such
 * a file holds, keeping an absent file apart from an unreadable or damaged one.
 */
#include "lan_client/number_files.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/crypto/sha256.hpp"
#include "platform/encoding/hex.hpp"

namespace zelvo::lan_client::internal {

Result<std::string> file_name_for(std::string_view label, std::initializer_list<ByteView> parts) {
  Bytes input(label.begin(), label.end());
  for (const ByteView part : parts) {
    // The zero byte marks where each part begins, so label "ab" with part "c" hashes differently
    // from label "a" with part "bc".
    input.push_back(0);
    input.insert(input.end(), part.begin(), part.end());
  }
  auto digest = platform::crypto::sha256(input);
  if (!digest) return fail(std::move(digest.error()));
  return platform::encoding::hex_encode(ByteView(digest->data(), 16));
}

Result<std::optional<std::uint64_t>> read_number_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) return std::optional<std::uint64_t>{};
    return fail("cannot read " + path.string());
  }
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Digits must run to the end or to a line feed: "42" and "42\n" both give 42, while an empty
  // file, "42x" or a value past 64 bits counts as damaged.
  if (error != std::errc{} || (end != s.data() + s.size() && *end != '\n')) return fail(path.string() + " is damaged");
  return std::optional<std::uint64_t>(value);
}

}  // namespace zelvo::lan_client::internal
