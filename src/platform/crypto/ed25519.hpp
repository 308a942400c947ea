#pragma once

#include <array>
#include <cstdint>

#include "platform/common/bytes.hpp"

namespace zelvo::platform::crypto {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// True only for a valid signature of `message` by `public_key` (pure Ed25519).
// Malformed keys or signatures are simply not valid.
bool ed25519_verify(const Ed25519PublicKey& public_key, const Ed25519Signature& signature,
                    ByteView message);

}  // namespace zelvo::platform::crypto
