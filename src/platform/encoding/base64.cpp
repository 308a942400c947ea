/*
 * Converts bytes to base64 text and back, in the standard and the URL-safe alphabet. Both encoders
 * call encode and differ only in the alphabet and the padding flag. Both decoders check the length
 * first and then give the symbols without padding to decode_symbols, along with a reverse table
 * built at compile time.
 */
#include "platform/encoding/base64.hpp"

#include <array>
#include <cstdint>

namespace zelvo::platform::encoding {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Lies outside the symbol values 0 to 63, so it cannot be mistaken for one.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> reverse(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kStandardValues = reverse(kStandard);
constexpr auto kUrlSafeValues = reverse(kUrlSafe);

std::string encode(ByteView bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // The exact size with padding: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make a 24-bit number that is cut into four 6-bit indexes: "Man" is 0x4D616E,
    // which gives 19, 22, 5 and 46, or "TWFu".
    const std::uint32_t n =
        std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // A single byte fills two symbols, the second with four zero bits at its low end: 0x4D gives 19
  // and 16, or "TQ". Two bytes fill three symbols and leave two zero bits.
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8;
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes unpadded symbols; `text.size() % 4` must not be 1.
Result<Bytes> decode_symbols(std::string_view text, const std::array<std::uint8_t, 256>& values) {
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint8_t v = values[static_cast<unsigned char>(text[i])];
    if (v == kInvalid) return fail("base64: invalid character at offset " + std::to_string(i));
    // At most 6 bits are pending before a symbol is added, so 12 bits are enough and the mask
    // discards those already written.
    acc = (acc << 6 | v) & 0xFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The cast cuts off older bits that may still stand above the byte.
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // 2 or 4 bits are left over after a partial group; any of them set means some
  // other text would encode the same bytes.
  if ((acc & ((1u << bits) - 1)) != 0) return fail("base64: non-zero trailing bits");
  return out;
}

}  // namespace

std::string base64_encode(ByteView bytes) { return encode(bytes, kStandard, true); }

std::string base64url_encode(ByteView bytes) { return encode(bytes, kUrlSafe, false); }

Result<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("base64: length is not a multiple of 4");
  std::size_t padding = 0;
  // The longer ending is tested first, because "==" also ends with '='. With the length a multiple
  // of 4, removing one or two characters leaves a remainder of 3 or 2, never the 1 that
  // decode_symbols rules out.
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  // Any other '=' is a non-alphabet character and refused below.
  return decode_symbols(text.substr(0, text.size() - padding), kStandardValues);
}

Result<Bytes> base64url_decode(std::string_view text) {
  // A single symbol left over holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return fail("base64url: impossible length");
  return decode_symbols(text, kUrlSafeValues);
}

}  // namespace zelvo::platform::encoding
