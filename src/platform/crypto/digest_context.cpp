/*
 * Wraps OpenSSL's digest calls as a reusable incremental hash and a one-shot function. The
 * constructor and finish() both go through restart(), which prepares the context for a new
 * message; the first error is held in error_, makes later update() calls do nothing, and comes out
 * of finish().
 */
#include "platform/crypto/digest_context.hpp"

#include <openssl/evp.h>

#include "platform/crypto/openssl_error.hpp"

namespace zelvo::platform::crypto::detail {

void DigestContext::Free::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

DigestContext::DigestContext(const EVP_MD* md) : md_(md) { restart(); }

void DigestContext::restart() {
  error_.clear();
  if (md_ == nullptr) {
    error_ = "digest algorithm is not available";
    return;
  }
  // The context is allocated once and initialised again for each message.
  if (!ctx_) ctx_.reset(EVP_MD_CTX_new());
  if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), md_, nullptr) != 1) {
    error_ = openssl_error("digest init");
  }
}

void DigestContext::update(ByteView data) {
  // Empty input returns before the moved-from test, so it records no error.
  if (!error_.empty() || data.empty()) return;
  if (!ctx_) {
    error_ = "digest used after move";
    return;
  }
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
    error_ = openssl_error("digest update");
  }
}

Status DigestContext::finish(std::span<std::uint8_t> out) {
  Status status;
  if (!error_.empty()) {
    status = fail(error_);
  } else if (!ctx_) {
    status = fail("digest used after move");
  } else {
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1) {
      status = fail(openssl_error("digest final"));
    } else if (len != out.size()) {
      status = fail("digest has an unexpected size");
    }
  }
  // Comes last because restart() clears error_, which the status above may need. Without a context
  // nothing restarts, so a moved-from object keeps failing.
  if (ctx_) restart();
  return status;
}

Status digest(const EVP_MD* md, ByteView data, std::span<std::uint8_t> out) {
  if (md == nullptr) return fail("digest algorithm is not available");
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) {
    return fail(openssl_error("digest"));
  }
  if (len != out.size()) return fail("digest has an unexpected size");
  return {};
}

const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

const EVP_MD* md5_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

}  // namespace zelvo::platform::crypto::detail
