#pragma once

#include <array>
#include <cstdint>

#include "platform/common/result.hpp"
#include "platform/crypto/types.hpp"

namespace zelvo::platform::crypto {

using X25519PrivateKey = std::array<std::uint8_t, 32>;
using X25519PublicKey = std::array<std::uint8_t, 32>;

struct X25519KeyPair {
  X25519PrivateKey private_key;
  X25519PublicKey public_key;
};

Result<X25519KeyPair> x25519_generate();

Result<X25519PublicKey> x25519_public_key(const X25519PrivateKey& private_key);

// The raw shared secret. A low-order peer key yields all zero bytes; that value is
// returned as it is (OpenSSL itself refuses it) so each protocol can decide.
Result<Key32> x25519_shared_secret(const X25519PrivateKey& private_key,
                                   const X25519PublicKey& peer_public_key);

}  // namespace zelvo::platform::crypto
