/*
 * Checks AES-256-GCM sealing and opening through both the one-shot functions and the reusable
 * AesGcmContext. The table built by gcm_vectors() is the common source: the first suite runs each
 * row forwards and back, and the refusal suite damages a copy of the last row before opening it.
 * Other tests pick rows by index to check short buffers, several messages on one context, and
 * contexts that cannot serve a call.
 */
#include "platform/crypto/aes_gcm.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/crypto/hex.hpp"

namespace zelvo::platform::crypto {
namespace {

using test::hex;
using test::hex_array;

struct GcmVector {
  std::string name;
  Key32 key;
  Nonce12 nonce;
  Bytes aad;
  Bytes plaintext;
  Bytes sealed;  // ciphertext || tag
};

// gtest finds this overload by argument-dependent lookup, so a failing parameter is printed by
// name, not as raw bytes.
void PrintTo(const GcmVector& v, std::ostream* os) { *os << v.name; }

// AES-256 cases 13 to 16 of the GCM submission (McGrew and Viega).
std::vector<GcmVector> gcm_vectors() {
  const auto zero_key = Key32{};
  const auto zero_nonce = Nonce12{};
  const auto key =
      hex_array<32>("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const auto nonce = hex_array<12>("cafebabefacedbaddecaf888");
  // 128 hex digits make 64 bytes, four full blocks. Case 16 keeps 120 digits, 60 bytes, so its
  // last block holds only 12.
  const std::string p64 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
  const std::string c64 =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad";
  // Row order is relied on: tests below index [2] and [3]. Row [3] must also keep a non-empty aad,
  // because the aad_changed tamper writes to aad[0].
  return {
      {"13_empty", zero_key, zero_nonce, {}, {}, hex("530f8afbc74536b9a963b4f1c4cb738b")},
      {"14_one_block",
       zero_key,
       zero_nonce,
       {},
       hex("00000000000000000000000000000000"),
       hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919")},
      {"15_four_blocks", key, nonce, {}, hex(p64), hex(c64 + "b094dac5d93471bdec1a502270e3cc6c")},
      {"16_partial_block_with_aad", key, nonce, hex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
       hex(p64.substr(0, 120)), hex(c64.substr(0, 120) + "76fc6ece0f4e1768cddf8853bb2d551b")},
  };
}

class GcmKnownAnswer : public ::testing::TestWithParam<GcmVector> {};

TEST_P(GcmKnownAnswer, SealsToTheVectorAndOpensBack) {
  const GcmVector& v = GetParam();
  auto sealed = aes256_gcm_seal(v.key, v.nonce, v.aad, v.plaintext);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(*sealed, v.sealed);

  // The caller-buffer form writes the same bytes and leaves the rest alone.
  Bytes buffer(v.sealed.size() + 3, 0xEE);
  auto written = aes256_gcm_seal_into(v.key, v.nonce, v.aad, v.plaintext, buffer);
  ASSERT_TRUE(written) << written.error();
  ASSERT_EQ(*written, v.sealed.size());
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + *written), v.sealed);
  // The buffer is three bytes longer than needed; these guard bytes expose a write past the
  // reported length.
  EXPECT_EQ(Bytes(buffer.end() - 3, buffer.end()), Bytes(3, 0xEE));

  auto opened = aes256_gcm_open(v.key, v.nonce, v.aad, v.sealed);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, v.plaintext);
}

// gtest accepts only letters, digits and underscores in these generated names, so vector names
// must keep to that set.
INSTANTIATE_TEST_SUITE_P(Vectors, GcmKnownAnswer, ::testing::ValuesIn(gcm_vectors()),
                         [](const auto& info) { return "case_" + info.param.name; });

struct Tamper {
  std::string name;
  void (*apply)(GcmVector&);
};

void PrintTo(const Tamper& t, std::ostream* os) { *os << t.name; }

class GcmRefuses : public ::testing::TestWithParam<Tamper> {};

TEST_P(GcmRefuses, AndLeavesNoPlaintextBehind) {
  GcmVector v = gcm_vectors()[3];
  GetParam().apply(v);

  auto opened = aes256_gcm_open(v.key, v.nonce, v.aad, v.sealed);
  EXPECT_FALSE(opened);

  // Sized from the untouched plaintext, 60 bytes. No tamper makes the ciphertext longer, so a
  // refusal cannot come from a short buffer. The 0xEE fill tells unwritten bytes from wiped ones.
  Bytes buffer(v.plaintext.size(), 0xEE);
  auto written = aes256_gcm_open_into(v.key, v.nonce, v.aad, v.sealed, buffer);
  ASSERT_FALSE(written);
  // Every byte is either untouched or wiped: neither plaintext nor the garbage a
  // wrong key decrypts to may survive.
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    ASSERT_TRUE(buffer[i] == 0x00 || buffer[i] == 0xEE) << "byte " << i << " survived the refusal";
  }
}

// The offsets fit row [3]: of its 76 sealed bytes, size - 17 is index 59, the last ciphertext byte
// before the 16-byte tag. The last two tampers change the length instead, one leaving 75 bytes and
// the other too few for a tag.
INSTANTIATE_TEST_SUITE_P(
    Tampering, GcmRefuses,
    ::testing::Values(Tamper{"ciphertext_bit", [](GcmVector& v) { v.sealed[5] ^= 0x01; }},
                      Tamper{"last_ciphertext_byte",
                             [](GcmVector& v) { v.sealed[v.sealed.size() - 17] ^= 0x80; }},
                      Tamper{"tag_bit", [](GcmVector& v) { v.sealed.back() ^= 0x01; }},
                      Tamper{"aad_changed", [](GcmVector& v) { v.aad[0] ^= 0x01; }},
                      Tamper{"aad_dropped", [](GcmVector& v) { v.aad.clear(); }},
                      Tamper{"aad_added", [](GcmVector& v) { v.aad.push_back(0); }},
                      Tamper{"other_nonce", [](GcmVector& v) { v.nonce[11] ^= 0x01; }},
                      Tamper{"other_key", [](GcmVector& v) { v.key[0] ^= 0x01; }},
                      Tamper{"tag_truncated", [](GcmVector& v) { v.sealed.pop_back(); }},
                      Tamper{"shorter_than_a_tag",
                             [](GcmVector& v) { v.sealed.resize(kGcmTagSize - 1); }}),
    [](const auto& info) { return info.param.name; });

// Each buffer is one byte short: 79 where sealing needs 64 + 16 = 80, and 63 where opening yields
// 64. The other inputs are valid, so size alone must cause the refusal.
TEST(AesGcm, RefusesOutputBuffersThatAreTooSmall) {
  const GcmVector v = gcm_vectors()[2];
  Bytes small(v.sealed.size() - 1);
  EXPECT_FALSE(aes256_gcm_seal_into(v.key, v.nonce, v.aad, v.plaintext, small));
  Bytes short_plain(v.plaintext.size() - 1);
  EXPECT_FALSE(aes256_gcm_open_into(v.key, v.nonce, v.aad, v.sealed, short_plain));
}

TEST(AesGcm, RoundTripsTheHotPathShape) {
  // 224-byte frames with a one-byte header as associated data.
  const Key32 key =
      hex_array<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Nonce12 nonce = hex_array<12>("0000000000000000000000ff");
  const Bytes aad{0x42};
  const Bytes message = test::counting(7, 224);
  Bytes sealed(message.size() + kGcmTagSize);
  ASSERT_TRUE(aes256_gcm_seal_into(key, nonce, aad, message, sealed));
  Bytes opened(message.size());
  auto n = aes256_gcm_open_into(key, nonce, aad, sealed, opened);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, message.size());
  EXPECT_EQ(opened, message);
}

// A keyed context carries state from one message to the next; each message must
// still come out exactly as the one-shot form seals it under its own nonce,
// whatever happened to the messages before it (a refusal included).
TEST(AesGcmContext, EveryMessageMatchesTheOneShotFormWhateverCameBefore) {
  const auto vectors = gcm_vectors();
  const GcmVector& v = vectors[3];
  // A context is created for one direction, so the test needs two under the same key.
  auto sealer = AesGcmContext::create(v.key, AesGcmContext::Use::seal);
  auto opener = AesGcmContext::create(v.key, AesGcmContext::Use::open);
  ASSERT_TRUE(sealer && opener);

  Bytes tampered = v.sealed;
  tampered[0] ^= 0x01;
  for (std::uint8_t i = 0; i < 3; ++i) {
    Nonce12 nonce = v.nonce;
    // The last nonce byte runs 0x88, 0x89, 0x8a: each round has its own nonce, and round 0 seals
    // the vector itself.
    nonce[11] ^= i;
    auto expected = aes256_gcm_seal(v.key, nonce, v.aad, v.plaintext);
    ASSERT_TRUE(expected);
    Bytes sealed(expected->size());
    ASSERT_TRUE(sealer->seal_into(nonce, v.aad, v.plaintext, sealed));
    EXPECT_EQ(sealed, *expected) << "message " << int{i};

    Bytes refused(v.plaintext.size());
    // The refusal comes first on the same opener, so state left over from a rejected tag would
    // spoil the valid open that follows.
    EXPECT_FALSE(opener->open_into(v.nonce, v.aad, tampered, refused));
    Bytes opened(v.plaintext.size());
    auto n = opener->open_into(nonce, v.aad, sealed, opened);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(opened, v.plaintext);
  }
  // The vector itself, after all that: no state of earlier messages leaks in.
  Bytes last(v.sealed.size());
  ASSERT_TRUE(sealer->seal_into(v.nonce, v.aad, v.plaintext, last));
  EXPECT_EQ(last, v.sealed);
}

TEST(AesGcmContext, RefusesTheOtherUseAndAnEmptyContext) {
  const GcmVector v = gcm_vectors()[2];
  auto sealer = AesGcmContext::create(v.key, AesGcmContext::Use::seal);
  ASSERT_TRUE(sealer);
  Bytes out(v.sealed.size());
  EXPECT_FALSE(sealer->open_into(v.nonce, v.aad, v.sealed, out));
  AesGcmContext moved = std::move(*sealer);
  EXPECT_TRUE(moved.seal_into(v.nonce, v.aad, v.plaintext, out));
  // The result object still holds a context, but its state has gone to moved. Using it must give a
  // refusal, as a default-constructed context does.
  EXPECT_FALSE(sealer->seal_into(v.nonce, v.aad, v.plaintext, out));
  EXPECT_FALSE(AesGcmContext{}.seal_into(v.nonce, v.aad, v.plaintext, out));
}

}  // namespace
}  // namespace zelvo::platform::crypto
