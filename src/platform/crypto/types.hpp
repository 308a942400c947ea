#pragma once

#include <array>
#include <cstdint>

namespace zelvo::platform::crypto {

// Fixed-size secrets and parameters are arrays so a wrong length cannot reach OpenSSL.
using Key32 = std::array<std::uint8_t, 32>;
using Nonce12 = std::array<std::uint8_t, 12>;

}  // namespace zelvo::platform::crypto
