/*
 * Turns 16 random bytes into UUID text, overwriting six bits with the version and variant before
 * formatting.
 */
#include "platform/encoding/uuid.hpp"

#include "platform/crypto/random.hpp"

namespace zelvo::platform::encoding {

Result<std::string> uuid_v4() {
  auto random = crypto::random_array<16>();
  if (!random) return fail(std::move(random.error()));
  auto& b = *random;
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits, so 0xFF becomes 0xBF and the fourth group starts with 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10xx

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 0x0F];
  }
  return out;
}

}  // namespace zelvo::platform::encoding
