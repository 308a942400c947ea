#pragma once

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"
#include "platform/crypto/sha256.hpp"

namespace zelvo::platform::crypto {

// HMAC-SHA256 with a key of any length (an empty key included).
Result<Sha256Digest> hmac_sha256(ByteView key, ByteView data);

}  // namespace zelvo::platform::crypto
