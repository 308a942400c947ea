/*
 * Fills buffers from OpenSSL's random generator, with random_bytes() allocating for random_fill().
 */
#include "platform/crypto/random.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "platform/crypto/openssl_error.hpp"

namespace zelvo::platform::crypto {

Status random_fill(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int count; larger requests are served in pieces.
  while (!out.empty()) {
    // With a 32-bit int, 3000000000 bytes take two rounds: 2147483647, then 852516353. If a later
    // round fails, earlier pieces stay filled.
    const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      return fail(detail::openssl_error("random bytes"));
    }
    out = out.subspan(chunk);
  }
  return {};
}

Result<Bytes> random_bytes(std::size_t count) {
  Bytes out(count);
  if (auto ok = random_fill(out); !ok) return fail(std::move(ok.error()));
  return out;
}

}  // namespace zelvo::platform::crypto
