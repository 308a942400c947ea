/*
 * Offers SHA-256 in one call or piece by piece, leaving the work and the error keeping to the
 * digest helpers and adding only the 32-byte result type.
 */
#include "platform/crypto/sha256.hpp"

namespace zelvo::platform::crypto {

Result<Sha256Digest> sha256(ByteView data) {
  Sha256Digest out;
  if (auto ok = detail::digest(detail::sha256_md(), data, out); !ok)
    return fail(std::move(ok.error()));
  return out;
}

Sha256::Sha256() : ctx_(detail::sha256_md()) {}

Sha256& Sha256::update(ByteView data) {
  ctx_.update(data);
  return *this;
}

Result<Sha256Digest> Sha256::finish() {
  Sha256Digest out;
  if (auto ok = ctx_.finish(out); !ok) return fail(std::move(ok.error()));
  return out;
}

}  // namespace zelvo::platform::crypto
