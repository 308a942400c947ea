/*
 * Converts an enrollment key to hex text and back. Parsing trims the text, decodes it into a
 * temporary buffer, checks the length and copies it into the fixed-size key. Once decoding has
 * succeeded, both ways out overwrite that buffer first.
 */
#include "enrollment_store/key_text.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "platform/encoding/hex.hpp"

namespace zelvo::enrollment_store::detail {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string key_text(const EnrollmentKey& key) { return platform::encoding::hex_encode(key); }

Result<EnrollmentKey> parse_key_text(std::string_view serial, std::string_view text) {
  auto bytes = platform::encoding::hex_decode(trim(text));
  if (!bytes) return fail("stored enrollment key for " + std::string(serial) + " is not valid hex");
  EnrollmentKey key{};
  if (bytes->size() != key.size()) {
    // The count is taken before the buffer is overwritten, for the error text, which carries the
    // serial and sizes but no key bytes.
    const std::size_t n = bytes->size();
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return fail("stored enrollment key for " + std::string(serial) + " is " + std::to_string(n) +
                " bytes, expected " + std::to_string(key.size()));
  }
  std::ranges::copy(*bytes, key.begin());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

void wipe(std::string& text) {
  // OPENSSL_cleanse is not optimised away as a plain fill could be; clear() alone would leave the
  // characters in memory.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace zelvo::enrollment_store::detail
