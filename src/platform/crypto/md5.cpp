/*
 * Offers MD5 in one call or piece by piece, leaving the work and the error keeping to the digest
 * helpers and adding only the 16-byte result type.
 */
#include "platform/crypto/md5.hpp"

namespace zelvo::platform::crypto {

Result<Md5Digest> md5(ByteView data) {
  Md5Digest out;
  if (auto ok = detail::digest(detail::md5_md(), data, out); !ok)
    return fail(std::move(ok.error()));
  return out;
}

Md5::Md5() : ctx_(detail::md5_md()) {}

Md5& Md5::update(ByteView data) {
  ctx_.update(data);
  return *this;
}

Result<Md5Digest> Md5::finish() {
  Md5Digest out;
  if (auto ok = ctx_.finish(out); !ok) return fail(std::move(ok.error()));
  return out;
}

}  // namespace zelvo::platform::crypto
