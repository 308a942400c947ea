/*
 * Checks Ed25519 verification with two published signatures. Both must be accepted as given; then
 * copies of the second, each with one bit changed in the signature, key or message, must be
 * refused.
 */
#include "platform/crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/hex.hpp"

namespace zelvo::platform::crypto {
namespace {

using test::hex;
using test::hex_array;

struct Signed {
  Ed25519PublicKey key;
  Ed25519Signature signature;
  Bytes message;
};

// RFC 8032 section 7.1, tests 1 (empty message) and 2 (one byte).
const Signed kTest1{
    hex_array<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"),
    hex_array<64>("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                  "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"),
    {}};
// Built during static initialisation, so a typo that makes hex_array throw ends the program before
// any test runs.
const Signed kTest2{
    hex_array<32>("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"),
    hex_array<64>("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                  "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"),
    hex("72")};

TEST(Ed25519, AcceptsTheRfcSignatures) {
  EXPECT_TRUE(ed25519_verify(kTest1.key, kTest1.signature, kTest1.message));
  EXPECT_TRUE(ed25519_verify(kTest2.key, kTest2.signature, kTest2.message));
}

TEST(Ed25519, RefusesAnyFlippedBit) {
  // A step of 7 is below 8, so each of the 64 bytes gets at least one flip, and the position
  // within the byte varies: bit 7 is 0x80 of byte 0, bit 14 is 0x40 of byte 1.
  for (std::size_t bit = 0; bit < 64 * 8; bit += 7) {
    Signed s = kTest2;
    s.signature[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(ed25519_verify(s.key, s.signature, s.message)) << "signature bit " << bit;
  }
  for (std::size_t bit = 0; bit < 32 * 8; bit += 5) {
    Signed s = kTest2;
    s.key[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(ed25519_verify(s.key, s.signature, s.message)) << "key bit " << bit;
  }
  Signed s = kTest2;
  s.message[0] ^= 0x01;
  EXPECT_FALSE(ed25519_verify(s.key, s.signature, s.message));
  // A signature of one message is not one of another.
  EXPECT_FALSE(ed25519_verify(kTest1.key, kTest1.signature, kTest2.message));
}

}  // namespace
}  // namespace zelvo::platform::crypto
