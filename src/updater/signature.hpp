#pragma once

// Update signatures (docs/update-signing.md): Ed25519 over the package bytes,
// kept, like the public key, in a two-line text — a comment line, then one
// base64 line of the algorithm tag "Ed", the 8-byte key id and the key or the
// signature. The feed and the application context carry either text as one
// base64 text of its own.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"
#include "platform/crypto/ed25519.hpp"

namespace zelvo::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct UpdateKey {
  KeyId id{};
  platform::crypto::Ed25519PublicKey key{};
};

struct UpdateSignature {
  KeyId id{};
  platform::crypto::Ed25519Signature signature{};
};

// The two-line texts themselves.
Result<UpdateKey> read_key_text(std::string_view text);
Result<UpdateSignature> read_signature_text(std::string_view text);

// The same, each given as the base64 of its two-line text.
Result<UpdateKey> read_key(std::string_view base64_text);
Result<UpdateSignature> read_signature(std::string_view base64_text);

// Succeeds only when `signature_base64` is a signature of `package` by `key`.
Status verify_package(const UpdateKey& key, std::string_view signature_base64, ByteView package);

// The key id as the comment lines write it: 16 upper-case hexadecimal digits
// of its value as a little-endian number.
std::string key_id_text(const KeyId& id);

}  // namespace zelvo::updater
