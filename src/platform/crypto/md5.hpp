#pragma once

#include <array>
#include <cstdint>

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"
#include "platform/crypto/digest_context.hpp"

namespace zelvo::platform::crypto {

using Md5Digest = std::array<std::uint8_t, 16>;

Result<Md5Digest> md5(ByteView data);

// Incremental MD5. A checksum for integrity checks against devices, never for
// security.
class Md5 {
 public:
  Md5();

  Md5& update(ByteView data);
  // The digest of everything given since construction or the previous finish();
  // the object then starts a new message. Any earlier failure is reported here.
  Result<Md5Digest> finish();

 private:
  detail::DigestContext ctx_;
};

}  // namespace zelvo::platform::crypto
