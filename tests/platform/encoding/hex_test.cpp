/*
 * Checks that bytes become hex text in lower or upper case, and that the decoder takes both, even
 * mixed within one text.
 */
#include "platform/encoding/hex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelvo::platform::encoding {
namespace {

TEST(Hex, EncodesInEitherCase) {
  const Bytes bytes{0x00, 0x09, 0x7f, 0xab, 0xff};
  EXPECT_EQ(hex_encode(bytes), "00097fabff");
  EXPECT_EQ(hex_encode_upper(bytes), "00097FABFF");
  // RFC 4648 section 10, base16.
  EXPECT_EQ(hex_encode_upper(as_bytes("foobar")), "666F6F626172");
  EXPECT_EQ(hex_encode({}), "");
}

TEST(Hex, DecodesEitherCaseAndMixed) {
  const Bytes expected{0x00, 0x09, 0x7f, 0xab, 0xff};
  for (const char* text : {"00097fabff", "00097FABFF", "00097fAbFf"}) {
    auto bytes = hex_decode(text);
    ASSERT_TRUE(bytes) << text << ": " << bytes.error();
    EXPECT_EQ(*bytes, expected) << text;
  }
  EXPECT_EQ(hex_decode("").value(), Bytes{});
}

TEST(Hex, RefusesOddLengthsAndNonHex) {
  // `0x00`, `+1` and the two-byte é have an even length, so it is their characters that must be
  // refused; prefixes and signs get no allowance.
  for (const std::string text : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "+1", "\xC3\xA9"}) {
    EXPECT_FALSE(hex_decode(text)) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace zelvo::platform::encoding
