/*
 * Derives key material with OpenSSL's HKDF. The inputs are gathered into a parameter array, which
 * one derive call consumes to fill a buffer of the requested length.
 */
#include "platform/crypto/hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "platform/crypto/openssl_error.hpp"

namespace zelvo::platform::crypto {
namespace {

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

EVP_KDF* hkdf() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

OSSL_PARAM octets(const char* name, ByteView bytes) {
  // OpenSSL copies parameters on set; it only takes a non-const pointer.
  static std::uint8_t empty = 0;
  // An empty view may hold a null pointer, so a static byte stands in; the size passed stays 0 and
  // the byte is not read as input.
  void* data = bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
  return OSSL_PARAM_construct_octet_string(name, data, bytes.size());
}

}  // namespace

Result<Bytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  // The limit is 255 * 32 = 8160 bytes: 8160 is accepted, 8161 refused.
  if (length > kHkdfSha256MaxLength) return fail("HKDF-SHA256: output length too large");
  if (length == 0) return Bytes{};
  if (hkdf() == nullptr) return fail(detail::openssl_error("HKDF is not available"));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(hkdf()));
  if (!ctx) return fail(detail::openssl_error("HKDF context"));

  char digest_name[] = "SHA256";
  // Room for digest, key, salt, info and the end marker. A further parameter needs a larger array.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  // Length 0 makes OpenSSL measure the string itself.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, ikm);
  // Leaving salt and info out is how OpenSSL spells "empty" for both.
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();

  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return fail(detail::openssl_error("HKDF-SHA256"));
  }
  return out;
}

}  // namespace zelvo::platform::crypto
