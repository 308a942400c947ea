/*
 * Checks X25519 key agreement against the RFC 7748 vectors and against itself. Fixed vectors cover
 * single multiplications, a chain of 1000 and a full exchange between two parties. Generated pairs
 * have no known answer, so they are tested by their relations: the public key follows from the
 * private one, and both sides reach the same secret. The last test fixes what happens with a
 * degenerate peer key.
 */
#include "platform/crypto/x25519.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/hex.hpp"

namespace zelvo::platform::crypto {
namespace {

using test::hex_array;

struct ScalarMult {
  const char* scalar;
  const char* u;
  const char* out;
};

TEST(X25519, MatchesTheScalarMultiplicationVectors) {
  // RFC 7748 section 5.2. The second u has its top bit set, which must be ignored.
  const ScalarMult vectors[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& v : vectors) {
    // Inputs are passed as the RFC prints them, so the function has to adjust them itself. The
    // first scalar starts with a5, whose low three bits must be cleared to give a0; the second u
    // ends in 93, read as 13 once the top bit is dropped.
    auto out = x25519_shared_secret(hex_array<32>(v.scalar), hex_array<32>(v.u));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, hex_array<32>(v.out)) << v.scalar;
  }
}

TEST(X25519, MatchesTheIteratedVectors) {
  // k = u = 9; each round k' = X25519(k, u), u = k. Checked after 1 and 1000 rounds
  // (the million-round value is too slow for a unit test).
  X25519PrivateKey k{9};
  // Keys are little-endian: the 9 fills the first byte and the rest are zero, which is the number
  // 9.
  X25519PublicKey u{9};
  for (int round = 1; round <= 1000; ++round) {
    auto next = x25519_shared_secret(k, u);
    ASSERT_TRUE(next) << next.error();
    // u must take the old k before k is overwritten; in the other order both would hold the new
    // value.
    u = k;
    k = *next;
    if (round == 1) {
      EXPECT_EQ(k,
                hex_array<32>("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
    }
  }
  EXPECT_EQ(k, hex_array<32>("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

TEST(X25519, AliceAndBobAgree) {
  // RFC 7748 section 6.1.
  const auto alice =
      hex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob =
      hex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto alice_public =
      hex_array<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const auto bob_public =
      hex_array<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const auto shared =
      hex_array<32>("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

  EXPECT_EQ(x25519_public_key(alice).value(), alice_public);
  EXPECT_EQ(x25519_public_key(bob).value(), bob_public);
  EXPECT_EQ(x25519_shared_secret(alice, bob_public).value(), shared);
  EXPECT_EQ(x25519_shared_secret(bob, alice_public).value(), shared);
}

TEST(X25519, GeneratedPairsAreConsistentAndDistinct) {
  auto a = x25519_generate();
  auto b = x25519_generate();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(a->private_key, b->private_key);
  EXPECT_EQ(x25519_public_key(a->private_key).value(), a->public_key);
  EXPECT_EQ(x25519_shared_secret(a->private_key, b->public_key).value(),
            x25519_shared_secret(b->private_key, a->public_key).value());
}

// A peer point of small order still counts as success, so a caller that must not use such a secret
// has to compare the result itself.
TEST(X25519, LowOrderPeerGivesTheAllZeroSecretAsAValue) {
  const auto own =
      hex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // u = 0 and u = 1 are points of small order.
  for (const X25519PublicKey peer : {X25519PublicKey{}, X25519PublicKey{1}}) {
    auto secret = x25519_shared_secret(own, peer);
    ASSERT_TRUE(secret) << secret.error();
    EXPECT_EQ(*secret, Key32{});
  }
}

}  // namespace
}  // namespace zelvo::platform::crypto
