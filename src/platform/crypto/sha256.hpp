#pragma once

#include <array>
#include <cstdint>

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"
#include "platform/crypto/digest_context.hpp"

namespace zelvo::platform::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Result<Sha256Digest> sha256(ByteView data);

// Incremental SHA-256 for data that arrives in pieces (files, uploads).
class Sha256 {
 public:
  Sha256();

  Sha256& update(ByteView data);
  // The digest of everything given since construction or the previous finish();
  // the object then starts a new message. Any earlier failure is reported here.
  Result<Sha256Digest> finish();

 private:
  detail::DigestContext ctx_;
};

}  // namespace zelvo::platform::crypto
