#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"
#include "platform/crypto/types.hpp"

namespace zelvo::platform::crypto {

// AES-256-GCM with a 96-bit nonce. A sealed message is the ciphertext followed by
// the 16-byte tag. A nonce must never be used twice with the same key.
inline constexpr std::size_t kGcmTagSize = 16;

// Writes ciphertext || tag into `out`, which must hold plaintext.size() + 16 bytes
// and must not overlap the inputs. Answers the number of bytes written. This form
// allocates nothing the caller can avoid and is the one for hot paths.
Result<std::size_t> aes256_gcm_seal_into(const Key32& key, const Nonce12& nonce, ByteView aad,
                                         ByteView plaintext, std::span<std::uint8_t> out);

Result<Bytes> aes256_gcm_seal(const Key32& key, const Nonce12& nonce, ByteView aad,
                              ByteView plaintext);

// Opens ciphertext || tag into `out` (at least sealed.size() - 16 bytes, no overlap
// with the inputs). On any failure, a wrong tag included, the bytes of `out` that
// were written are wiped before the error is returned: no unauthenticated
// plaintext ever leaves this function.
Result<std::size_t> aes256_gcm_open_into(const Key32& key, const Nonce12& nonce, ByteView aad,
                                         ByteView sealed, std::span<std::uint8_t> out);

Result<Bytes> aes256_gcm_open(const Key32& key, const Nonce12& nonce, ByteView aad,
                              ByteView sealed);

}  // namespace zelvo::platform::crypto
