/*
 * Makes a random LAN key or checks a given one, and answers either as base64 text.
 */
#include "lib/lan_key.hpp"

#include "lan_client/keys.hpp"
#include "platform/crypto/random.hpp"
#include "platform/encoding/base64.hpp"

namespace zelvo::lib {

Result<std::string> normalize_lan_key(std::optional<std::string_view> text) {
  namespace encoding = platform::encoding;
  if (!text) {
    auto key = platform::crypto::random_array<32>();
    if (!key) return fail("Could not generate a LAN key from the system RNG: " + key.error());
    return encoding::base64_encode(*key);
  }
  auto bytes = encoding::base64_decode(lan_client::trim_white_space(*text));
  if (!bytes) return fail("Invalid LAN key: not valid base64.");
  if (bytes->size() != 32)
    return fail("Invalid LAN key: decoded to " + std::to_string(bytes->size()) + " bytes, expected exactly 32.");
  // Encoding the decoded bytes again, rather than returning the input, leaves out the white space
  // that was trimmed.
  return encoding::base64_encode(*bytes);
}

}  // namespace zelvo::lib
