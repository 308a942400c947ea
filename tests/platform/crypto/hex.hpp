/*
 * Turns readable test data into bytes for the crypto tests: hex text, plain text, constant runs
 * and counting runs. hex_array builds on hex and adds a length check, so a vector of the wrong
 * size throws too.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "platform/common/bytes.hpp"

// Test vectors are written as hex; a typo in one must fail loudly, not compare
// against garbage.
namespace zelvo::platform::crypto::test {

// Accepts lowercase digits only; uppercase or a space throws. The pair "d7" becomes 13 << 4 | 7 =
// 215, and empty text gives empty bytes.
inline Bytes hex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::invalid_argument("bad hex in test vector");
  };
  if (text.size() % 2 != 0) throw std::invalid_argument("odd hex in test vector");
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
  const Bytes bytes = hex(text);
  if (bytes.size() != N) throw std::invalid_argument("test vector has the wrong length");
  std::array<std::uint8_t, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = bytes[i];
  return out;
}

inline Bytes bytes_of(std::string_view text) {
  const ByteView view = as_bytes(text);
  return {view.begin(), view.end()};
}

inline Bytes repeated(std::uint8_t value, std::size_t count) { return Bytes(count, value); }

// Values wrap modulo 256: counting(0xb0, 80) ends exactly at 0xff, and one more byte would be
// 0x00.
inline Bytes counting(std::uint8_t first, std::size_t count) {
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

template <std::size_t N>
Bytes to_bytes(const std::array<std::uint8_t, N>& array) {
  return {array.begin(), array.end()};
}

}  // namespace zelvo::platform::crypto::test
