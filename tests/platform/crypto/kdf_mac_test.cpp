/*
 * Checks HKDF-SHA256 and HMAC-SHA256 against RFC test cases. Each table test walks its rows, runs
 * the function on the inputs and compares the result with the expected hex. Two further tests
 * cover the edges: the longest output HKDF may produce, and an HMAC with neither key nor data.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/hex.hpp"
#include "platform/crypto/hkdf.hpp"
#include "platform/crypto/hmac.hpp"

namespace zelvo::platform::crypto {
namespace {

using test::bytes_of;
using test::counting;
using test::hex;
using test::repeated;
using test::to_bytes;

struct HkdfCase {
  const char* name;
  // Fields follow the order the RFC lists them, ikm before salt, while hkdf_sha256 takes salt
  // first. All three are Bytes, so swapping them would still compile.
  Bytes ikm, salt, info;
  std::size_t length;
  const char* okm;
};

// The lengths are not multiples of the 32-byte hash: 42 is one block plus 10 bytes, 82 is two
// blocks plus 18. The last block therefore has to be cut.
TEST(HkdfSha256, MatchesTheRfcTestCases) {
  // RFC 5869 appendix A, cases 1 to 3 (3: empty salt and info).
  const HkdfCase cases[] = {
      {"basic", repeated(0x0b, 22), counting(0x00, 13), counting(0xf0, 10), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"long inputs", counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"empty salt and info",
       repeated(0x0b, 22),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto okm = hkdf_sha256(c.salt, c.ikm, c.info, c.length);
    ASSERT_TRUE(okm) << c.name << ": " << okm.error();
    EXPECT_EQ(*okm, hex(c.okm)) << c.name;
  }
}

// HKDF numbers its output blocks with a single byte starting at 1, which caps SHA-256 output at
// 255 * 32 = 8160 bytes. One byte more must be an error, not a shortened result.
TEST(HkdfSha256, AcceptsUpTo255BlocksAndNoMore) {
  const Bytes ikm = repeated(0x0b, 22);
  auto longest = hkdf_sha256({}, ikm, {}, kHkdfSha256MaxLength);
  ASSERT_TRUE(longest) << longest.error();
  EXPECT_EQ(longest->size(), kHkdfSha256MaxLength);
  EXPECT_FALSE(hkdf_sha256({}, ikm, {}, kHkdfSha256MaxLength + 1));
}

struct HmacCase {
  const char* name;
  Bytes key, data;
  const char* mac;
};

TEST(HmacSha256, MatchesTheRfcTestCases) {
  // RFC 4231 cases 1-4, 6 and 7 (case 5 is the truncated one); 6 and 7 use a key
  // longer than the block, which HMAC must hash first.
  const Bytes long_key = repeated(0xaa, 131);
  const HmacCase cases[] = {
      {"1", repeated(0x0b, 20), bytes_of("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", repeated(0xaa, 20), repeated(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", counting(0x01, 25), repeated(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"6", long_key, bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", long_key,
       bytes_of("This is a test using a larger than block-size key and a larger than block-size "
                "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    auto mac = hmac_sha256(c.key, c.data);
    // Fatal, since the next line dereferences the result; a failure here also skips the cases
    // after it.
    ASSERT_TRUE(mac) << "case " << c.name << ": " << mac.error();
    EXPECT_EQ(to_bytes(*mac), hex(c.mac)) << "case " << c.name;
  }
}

// HMAC pads a key shorter than the block with zeros, so a key of length zero is valid and has a
// definite MAC.
TEST(HmacSha256, EmptyKeyIsAKeyNotAnError) {
  auto mac = hmac_sha256({}, {});
  ASSERT_TRUE(mac) << mac.error();
  EXPECT_EQ(to_bytes(*mac),
            hex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
}

}  // namespace
}  // namespace zelvo::platform::crypto
