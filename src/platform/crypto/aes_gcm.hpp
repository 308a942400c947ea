#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"
#include "platform/crypto/types.hpp"

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX, kept out of this header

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

// A context keyed once for one direction of a conversation: the key schedule is
// computed when it is made and each message sets only its nonce, which is what
// makes a channel's many small frames cheap. The key schedule lives as long as
// the context (OpenSSL wipes it when the context goes). Move-only, not for
// concurrent use; a moved-from or failed context refuses every message. The
// nonce rule is the caller's, as above.
class AesGcmContext {
 public:
  enum class Use : std::uint8_t { seal, open };

  AesGcmContext() = default;
  static Result<AesGcmContext> create(const Key32& key, Use use);

  // As aes256_gcm_seal_into / aes256_gcm_open_into, under the context's key; a
  // context made for the other use refuses.
  Result<std::size_t> seal_into(const Nonce12& nonce, ByteView aad, ByteView plaintext,
                                std::span<std::uint8_t> out);
  Result<std::size_t> open_into(const Nonce12& nonce, ByteView aad, ByteView sealed,
                                std::span<std::uint8_t> out);

  explicit operator bool() const { return ctx_ != nullptr; }

 private:
  struct Free {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_cipher_ctx_st, Free> ctx_;
  Use use_ = Use::seal;
};

}  // namespace zelvo::platform::crypto
