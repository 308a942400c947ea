/*
 * Declares random output in three shapes: into a caller's span, as a sized buffer, or as a fixed
 * array.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"

namespace zelvo::platform::crypto {

// Cryptographically secure random bytes from OpenSSL's generator.
Status random_fill(std::span<std::uint8_t> out);

Result<Bytes> random_bytes(std::size_t count);

template <std::size_t N>
Result<std::array<std::uint8_t, N>> random_array() {
  // Left uninitialised because random_fill() overwrites it; on failure it is not returned.
  std::array<std::uint8_t, N> out;
  if (auto ok = random_fill(out); !ok) return fail(std::move(ok.error()));
  return out;
}

}  // namespace zelvo::platform::crypto
