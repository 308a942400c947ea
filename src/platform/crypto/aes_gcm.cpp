/*
 * Seals and opens messages with AES-256-GCM through OpenSSL's EVP interface. create() ties one key
 * and one direction to a context; seal_into() and open_into() reuse it, setting a nonce, feeding
 * the additional data, then the text, and finishing with the tag, in that order. In both, the
 * state and size checks run before OpenSSL is touched. The free functions are layered on top: the
 * Bytes forms allocate and call the span forms, which key a context, use it once and drop it.
 */
#include "platform/crypto/aes_gcm.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>

#include "platform/crypto/openssl_error.hpp"

namespace zelvo::platform::crypto {
namespace {

// Fetching the implementation once spares every context the provider lookup
// that EVP_aes_256_gcm() would repeat; the fetched object holds no key and is
// safe to share between threads.
const EVP_CIPHER* aes256_gcm() {
  // Runs once even when threads race for the first call. A null from a failed fetch is kept as
  // well, so create() tests the pointer each time.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// EVP lengths are int. Taking the tag off the limit leaves 2147483647 - 16 = 2147483631 bytes with
// a 32-bit int, so text plus tag still fits and the later addition cannot wrap.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX) - kGcmTagSize; }

}  // namespace

void AesGcmContext::Free::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

Result<AesGcmContext> AesGcmContext::create(const Key32& key, Use use) {
  const EVP_CIPHER* cipher = aes256_gcm();
  if (cipher == nullptr) return fail(detail::openssl_error("AES-256-GCM is not available"));
  AesGcmContext out;
  out.ctx_.reset(EVP_CIPHER_CTX_new());
  if (!out.ctx_) return fail(detail::openssl_error("AES-256-GCM context"));
  // The context is keyed for one direction only; both message methods compare this before they use
  // it.
  out.use_ = use;
  // The key alone: each message brings its nonce. 12 bytes is GCM's default IV
  // length, so no length parameter is needed.
  const int ok = use == Use::seal
                     ? EVP_EncryptInit_ex2(out.ctx_.get(), cipher, key.data(), nullptr, nullptr)
                     : EVP_DecryptInit_ex2(out.ctx_.get(), cipher, key.data(), nullptr, nullptr);
  // On failure the local object frees its context, so no caller receives one that is allocated but
  // not keyed.
  if (ok != 1) return fail(detail::openssl_error("AES-256-GCM init"));
  return out;
}

Result<std::size_t> AesGcmContext::seal_into(const Nonce12& nonce, ByteView aad, ByteView plaintext,
                                             std::span<std::uint8_t> out) {
  // Moving a unique_ptr leaves it null, so the first test covers moved-from objects as well as
  // default-constructed ones.
  if (!ctx_ || use_ != Use::seal) return fail("AES-256-GCM: no sealing context");
  if (!fits_int(plaintext.size()) || !fits_int(aad.size()))
    return fail("AES-256-GCM: message too long");
  const std::size_t total = plaintext.size() + kGcmTagSize;
  if (out.size() < total) return fail("AES-256-GCM: output buffer too small");

  EVP_CIPHER_CTX* ctx = ctx_.get();
  // Null cipher and key keep what create() set; only the nonce changes, and a new message begins.
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1) {
    return fail(detail::openssl_error("AES-256-GCM nonce"));
  }
  int len = 0;
  // A null output pointer marks the input as additional data: authenticated, not encrypted. It has
  // to be fed before any text.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return fail(detail::openssl_error("AES-256-GCM aad"));
  }
  // The count in `len` is not needed, as GCM emits one byte for each byte taken.
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1) {
    return fail(detail::openssl_error("AES-256-GCM encrypt"));
  }
  // GCM is a stream mode: Final writes nothing, it only completes the tag.
  if (EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &len) != 1) {
    return fail(detail::openssl_error("AES-256-GCM final"));
  }
  // The tag exists only after Final. It goes right behind the ciphertext: 5 bytes of plaintext
  // fill out[0..4], the tag out[5..20], and 21 is returned.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kGcmTagSize),
                          out.data() + plaintext.size()) != 1) {
    return fail(detail::openssl_error("AES-256-GCM tag"));
  }
  return total;
}

Result<std::size_t> AesGcmContext::open_into(const Nonce12& nonce, ByteView aad, ByteView sealed,
                                             std::span<std::uint8_t> out) {
  if (!ctx_ || use_ != Use::open) return fail("AES-256-GCM: no opening context");
  if (sealed.size() < kGcmTagSize) return fail("AES-256-GCM: sealed message shorter than its tag");
  // Must follow the length check above, because the subtraction is unsigned and would wrap for
  // anything shorter than 16 bytes.
  const std::size_t text_size = sealed.size() - kGcmTagSize;
  if (!fits_int(text_size) || !fits_int(aad.size())) return fail("AES-256-GCM: message too long");
  if (out.size() < text_size) return fail("AES-256-GCM: output buffer too small");
  const ByteView ciphertext = sealed.first(text_size);
  const ByteView tag = sealed.last(kGcmTagSize);

  EVP_CIPHER_CTX* ctx = ctx_.get();
  // As in seal_into(), the key schedule stays and only the nonce is replaced.
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1) {
    return fail(detail::openssl_error("AES-256-GCM nonce"));
  }
  // OpenSSL copies the expected tag; it only takes a non-const pointer.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kGcmTagSize),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return fail(detail::openssl_error("AES-256-GCM tag"));
  }
  int len = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return fail(detail::openssl_error("AES-256-GCM aad"));
  }
  // GCM cannot check the tag before decrypting, so the plaintext is produced into
  // `out` and wiped again unless Final accepts the tag.
  auto wipe = [&] { OPENSSL_cleanse(out.data(), text_size); };
  // Earlier failures return without wiping because nothing has been written to `out` before this
  // call.
  if (!ciphertext.empty() && EVP_DecryptUpdate(ctx, out.data(), &len, ciphertext.data(),
                                               static_cast<int>(ciphertext.size())) != 1) {
    wipe();
    return fail(detail::openssl_error("AES-256-GCM decrypt"));
  }
  if (EVP_DecryptFinal_ex(ctx, out.data() + text_size, &len) != 1) {
    wipe();
    // The failure has its own fixed text, so the queue is emptied by hand; otherwise a later
    // openssl_error() could report this old entry as its cause.
    ERR_clear_error();
    return fail("AES-256-GCM: authentication failed");
  }
  return text_size;
}

// The one-shot forms key a context for their one message, so no key schedule
// outlives the call.
Result<std::size_t> aes256_gcm_seal_into(const Key32& key, const Nonce12& nonce, ByteView aad,
                                         ByteView plaintext, std::span<std::uint8_t> out) {
  auto ctx = AesGcmContext::create(key, AesGcmContext::Use::seal);
  if (!ctx) return fail(std::move(ctx.error()));
  return ctx->seal_into(nonce, aad, plaintext, out);
}

Result<Bytes> aes256_gcm_seal(const Key32& key, const Nonce12& nonce, ByteView aad,
                              ByteView plaintext) {
  // Sized exactly for ciphertext and tag, so a successful seal fills it and nothing needs
  // trimming.
  Bytes out(plaintext.size() + kGcmTagSize);
  auto written = aes256_gcm_seal_into(key, nonce, aad, plaintext, out);
  if (!written) return fail(std::move(written.error()));
  return out;
}

Result<std::size_t> aes256_gcm_open_into(const Key32& key, const Nonce12& nonce, ByteView aad,
                                         ByteView sealed, std::span<std::uint8_t> out) {
  auto ctx = AesGcmContext::create(key, AesGcmContext::Use::open);
  if (!ctx) return fail(std::move(ctx.error()));
  return ctx->open_into(nonce, aad, sealed, out);
}

Result<Bytes> aes256_gcm_open(const Key32& key, const Nonce12& nonce, ByteView aad,
                              ByteView sealed) {
  // A sealed message of 10 bytes gets an empty buffer instead of a wrapped size; open_into() then
  // refuses it with its own error.
  Bytes out(sealed.size() >= kGcmTagSize ? sealed.size() - kGcmTagSize : 0);
  auto written = aes256_gcm_open_into(key, nonce, aad, sealed, out);
  if (!written) return fail(std::move(written.error()));
  return out;
}

}  // namespace zelvo::platform::crypto
