/*
 * Computes HMAC-SHA256 over one message with OpenSSL's MAC interface: select the digest and key,
 * feed the data, take the result. The algorithm object is fetched once and shared, while each call
 * has its own context.
 */
#include "platform/crypto/hmac.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

#include "platform/crypto/openssl_error.hpp"

namespace zelvo::platform::crypto {
namespace {

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

EVP_MAC* hmac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

}  // namespace

Result<Sha256Digest> hmac_sha256(ByteView key, ByteView data) {
  if (hmac() == nullptr) return fail(detail::openssl_error("HMAC is not available"));
  // Freed on each return path by the unique_ptr, so the early error exits need no cleanup.
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(hmac()));
  if (!ctx) return fail(detail::openssl_error("HMAC context"));

  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // A null key means "keep the previous key" to OpenSSL, so an empty key still
  // needs a valid pointer.
  static const std::uint8_t no_key = 0;
  const std::uint8_t* key_data = key.empty() ? &no_key : key.data();
  // The digest has to be named here, since HMAC has no hash of its own. For an empty key the size
  // is 0 and the pointer is merely non-null.
  if (EVP_MAC_init(ctx.get(), key_data, key.size(), params) != 1) {
    return fail(detail::openssl_error("HMAC init"));
  }
  // Empty data skips the update; Final then gives the MAC of an empty message.
  if (!data.empty() && EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1) {
    return fail(detail::openssl_error("HMAC update"));
  }
  Sha256Digest out;
  std::size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1) {
    return fail(detail::openssl_error("HMAC final"));
  }
  if (len != out.size()) return fail("HMAC has an unexpected size");
  return out;
}

}  // namespace zelvo::platform::crypto
