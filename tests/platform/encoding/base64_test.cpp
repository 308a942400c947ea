#include "platform/encoding/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelvo::platform::encoding {
namespace {

Bytes bytes_of(std::string_view text) {
  const ByteView view = as_bytes(text);
  return {view.begin(), view.end()};
}

struct Vector {
  std::string plain;
  std::string padded;
  std::string url;
};

// RFC 4648 section 10, with the unpadded URL-safe form beside each.
const Vector kRfcVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
};

TEST(Base64, RfcVectorsBothWaysInBothAlphabets) {
  for (const auto& v : kRfcVectors) {
    const Bytes plain = bytes_of(v.plain);
    EXPECT_EQ(base64_encode(plain), v.padded);
    EXPECT_EQ(base64url_encode(plain), v.url);
    auto padded = base64_decode(v.padded);
    ASSERT_TRUE(padded) << v.padded << ": " << padded.error();
    EXPECT_EQ(*padded, plain);
    auto url = base64url_decode(v.url);
    ASSERT_TRUE(url) << v.url << ": " << url.error();
    EXPECT_EQ(*url, plain);
  }
}

TEST(Base64, TheAlphabetsDifferOnlyInTheLastTwoSymbols) {
  const Bytes high{0xfb, 0xff, 0xbf, 0xfb, 0xff};
  EXPECT_EQ(base64_encode(high), "+/+/+/8=");
  EXPECT_EQ(base64url_encode(high), "-_-_-_8");
  EXPECT_EQ(base64_decode("+/+/+/8=").value(), high);
  EXPECT_EQ(base64url_decode("-_-_-_8").value(), high);
}

TEST(Base64, EveryByteValueAndEveryTailLengthRoundTrips) {
  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(255 - i);
  for (std::size_t n : {256u, 255u, 254u, 253u}) {
    const Bytes data(all.begin(), all.begin() + n);
    EXPECT_EQ(base64_decode(base64_encode(data)).value(), data) << n;
    EXPECT_EQ(base64url_decode(base64url_encode(data)).value(), data) << n;
  }
}

// Each of these is either malformed or a second spelling of bytes that have a
// canonical text, so accepting it would break encode(decode(x)) == x.
TEST(Base64, RefusesNonCanonicalText) {
  const std::string refused[] = {
      "Zg",            // padding missing
      "Zg=",           // length not a multiple of 4
      "Zm9vY",         // length not a multiple of 4
      "Zm9vYg===",     // too much padding
      "Zm9vY===",      // three '=' in the last group
      "Zh==",          // unused bits set: 'h' ends in 0001
      "Zm9=",          // unused bits set: '9' ends in 01
      "Zg==Zg==",      // padding in the middle
      "Zm=v",          // '=' inside a group
      "Zg=a",          // '=' before the last symbol
      "====",          // padding only
      "A===",          // one symbol cannot carry a byte
      "Zm9\n",         // whitespace
      "Zm 9",          // whitespace
      "Zm9v\r\nZm9v",  // a line break between groups
      "Zm9v-_8=",      // URL-safe symbols in the standard alphabet
      "Zm9\xC3",       // not ASCII
      std::string("Zm9\0", 4),
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(base64_decode(text)) << '"' << text << '"';
  }
}

TEST(Base64Url, RefusesNonCanonicalText) {
  const std::string refused[] = {
      "Zg==",   // padding is not part of this form
      "Zm8=",   // padding is not part of this form
      "Zm9vY",  // 4n + 1 symbols cannot be produced
      "Z",      // 4n + 1 symbols cannot be produced
      "Zh",     // unused bits set
      "Zm9",    // unused bits set
      "+/8",    // standard-alphabet symbols
      "Zm 9",   // whitespace
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(base64url_decode(text)) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace zelvo::platform::encoding
