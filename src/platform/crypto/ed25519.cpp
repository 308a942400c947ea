/*
 * Checks Ed25519 signatures with OpenSSL and reduces the outcome to a bool. The inner verify() may
 * return early at any step; the public function wraps it so that one place cleans up the error
 * queue for all of those exits.
 */
#include "platform/crypto/ed25519.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace zelvo::platform::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

bool verify(const Ed25519PublicKey& public_key, const Ed25519Signature& signature,
            ByteView message) {
  // A key OpenSSL will not load gives null and counts as an invalid signature.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key_ex(
      nullptr, "ED25519", nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // Ed25519 hashes internally: no digest is named.
  if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) !=
      1) {
    return false;
  }
  // OpenSSL answers 0 for a mismatch and may answer a negative value for other errors, hence the
  // comparison with 1.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace

bool ed25519_verify(const Ed25519PublicKey& public_key, const Ed25519Signature& signature,
                    ByteView message) {
  const bool valid = verify(public_key, signature, message);
  // A refusal leaves OpenSSL errors behind that would be misread by the next caller.
  if (!valid) ERR_clear_error();
  return valid;
}

}  // namespace zelvo::platform::crypto
