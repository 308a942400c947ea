/*
 * Generates X25519 key pairs, recomputes a public key from a private one, and derives shared
 * secrets. Raw byte arrays are turned into OpenSSL key objects on the way in and back into arrays
 * on the way out, with unique_ptrs freeing the objects on each path. Derivation handles one
 * OpenSSL refusal separately, turning it into a zero result.
 */
#include "platform/crypto/x25519.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/proverr.h>

#include <memory>

#include "platform/crypto/openssl_error.hpp"

namespace zelvo::platform::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Used for both public key recovery and derivation; OpenSSL works out the public half from these
// bytes.
Result<Pkey> private_pkey(const X25519PrivateKey& private_key) {
  Pkey key(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, private_key.data(),
                                           private_key.size()));
  if (!key) return fail(detail::openssl_error("X25519 private key"));
  return key;
}

Result<X25519PublicKey> raw_public(const EVP_PKEY* key) {
  X25519PublicKey out;
  std::size_t len = out.size();
  // `len` goes in as the buffer size and comes back as the bytes written, so a short result is
  // caught too.
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != out.size()) {
    return fail(detail::openssl_error("X25519 public key"));
  }
  return out;
}

// OpenSSL's derivation fails with exactly this reason when the result is all zero.
bool is_all_zero_refusal() {
  // Peeking leaves the queue as it is, so when the answer is no, openssl_error() can still report
  // the cause.
  const unsigned long code = ERR_peek_last_error();
  return ERR_GET_LIB(code) == ERR_LIB_PROV &&
         ERR_GET_REASON(code) == PROV_R_FAILED_DURING_DERIVATION;
}

}  // namespace

Result<X25519KeyPair> x25519_generate() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!key) return fail(detail::openssl_error("X25519 key generation"));
  X25519KeyPair pair;
  std::size_t len = pair.private_key.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), pair.private_key.data(), &len) != 1 ||
      len != pair.private_key.size()) {
    return fail(detail::openssl_error("X25519 private key"));
  }
  auto pub = raw_public(key.get());
  if (!pub) return fail(std::move(pub.error()));
  pair.public_key = *pub;
  return pair;
}

Result<X25519PublicKey> x25519_public_key(const X25519PrivateKey& private_key) {
  auto key = private_pkey(private_key);
  if (!key) return fail(std::move(key.error()));
  return raw_public(key->get());
}

Result<Key32> x25519_shared_secret(const X25519PrivateKey& private_key,
                                   const X25519PublicKey& peer_public_key) {
  auto own = private_pkey(private_key);
  if (!own) return fail(std::move(own.error()));
  Pkey peer(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peer_public_key.data(),
                                           peer_public_key.size()));
  if (!peer) return fail(detail::openssl_error("X25519 peer key"));

  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own->get(), nullptr));
  // The conditions run in order and stop at the first failure: derivation must be initialised
  // before a peer is set. The final 0 skips OpenSSL's separate validation of the peer key, so a
  // low-order key is noticed only in the derive call below.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1) {
    return fail(detail::openssl_error("X25519 derive"));
  }
  Key32 secret;
  std::size_t len = secret.size();
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1) {
    if (is_all_zero_refusal()) {
      // This case becomes a success, so its error must not stay queued for the next caller.
      ERR_clear_error();
      // A fresh value-initialised array gives 32 zero bytes; `secret` was never initialised and
      // cannot be relied on after a failed derive.
      return Key32{};
    }
    return fail(detail::openssl_error("X25519 derive"));
  }
  if (len != secret.size()) return fail("X25519 shared secret has an unexpected size");
  return secret;
}

}  // namespace zelvo::platform::crypto
