#pragma once

#include <cstddef>

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"

namespace zelvo::platform::crypto {

// The most HKDF-SHA256 can produce: 255 blocks of 32 bytes.
inline constexpr std::size_t kHkdfSha256MaxLength = 255 * 32;

// HKDF-SHA256 extract-then-expand. An empty salt stands for 32 zero bytes, as the
// construction defines. A length above kHkdfSha256MaxLength is refused.
Result<Bytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

}  // namespace zelvo::platform::crypto
