/*
 * Tests the sealed show file format from both sides: encode_with must reproduce a stored file byte
 * for byte, and decode must open it, refuse damaged or unsupported files and still accept plain
 * legacy text. Fixed salt and nonce make the output comparable, while sealed() draws new ones for
 * the round trips and tampering tests. The order in which decode makes its checks is part of what
 * is tested, since it decides which message the user sees.
 */
#include "show_container/show_container.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/crypto/random.hpp"

namespace zelvo::show_container {
namespace {

// The golden file: this text sealed with this salt and nonce under the built-in
// key material. It fails when the key material, the label, the header or the
// cipher changes, any of which would make every saved show unreadable.
constexpr std::string_view kGoldenText =
    "{\"name\":\"Spukhaus \u2014 T\u00fcr 3\",\"duration\":\"12500\",\"events\":[]}";
// No value occurs twice within the salt, so bytes written in the wrong order or at the wrong
// offset show up in the comparison.
constexpr Salt kGoldenSalt = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                              0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
constexpr Nonce kGoldenNonce = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab};

Bytes read_golden() {
  // A missing file yields empty bytes, which the size assertion in the golden test then reports.
  std::ifstream in(std::string(ZELVO_SHOW_GOLDEN_DIR) + "/show-v1.zvs", std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Salt fresh_salt() { return *platform::crypto::random_array<16>(); }
Nonce fresh_nonce() { return *platform::crypto::random_array<12>(); }

// A failure to seal is recorded as a test failure, and the caller goes on with an empty file.
Bytes sealed(std::string_view text) {
  auto file = encode_with(text, fresh_salt(), fresh_nonce());
  EXPECT_TRUE(file) << file.error();
  return file ? *file : Bytes{};
}

TEST(ShowContainer, GoldenFileIsReproducedAndOpens) {
  const Bytes golden = read_golden();
  // The sizes simply add up: the ciphertext is as long as the text, with no padding.
  ASSERT_EQ(golden.size(), kMinFileSize + kGoldenText.size());
  auto encoded = encode_with(kGoldenText, kGoldenSalt, kGoldenNonce);
  ASSERT_TRUE(encoded) << encoded.error();
  EXPECT_EQ(*encoded, golden);
  EXPECT_EQ(decode(golden), std::string(kGoldenText));
}

TEST(ShowContainer, LayoutOfTheHeader) {
  auto file = encode_with("{}", kGoldenSalt, kGoldenNonce);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), kMinFileSize + 2);
  EXPECT_EQ(as_text(ByteView(*file).first(8)), "ZELVOSHW");
  EXPECT_EQ((*file)[8], 1);
  // Offsets follow from the fields before them: 8 bytes of magic and 1 of version put the salt at
  // 9, and its 16 bytes put the nonce at 25.
  EXPECT_TRUE(std::equal(kGoldenSalt.begin(), kGoldenSalt.end(), file->begin() + 9));
  EXPECT_TRUE(std::equal(kGoldenNonce.begin(), kGoldenNonce.end(), file->begin() + 25));
}

TEST(ShowContainer, RoundTrips) {
  // The explicit length 3 keeps the zero byte inside the last text; without it the string would
  // end after "a".
  const std::string texts[] = {"", "{}", std::string(kGoldenText), std::string(100000, 'x'), std::string("a\0b", 3)};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size());
    const Bytes file = sealed(text);
    EXPECT_EQ(file.size(), kMinFileSize + text.size());
    EXPECT_EQ(decode(file), text);
  }
  // A fresh salt and nonce every time: two files, one text.
  const Bytes first = sealed("{\"a\":1}");
  const Bytes second = sealed("{\"a\":1}");
  EXPECT_NE(first, second);
  EXPECT_EQ(decode(first), decode(second));
}

TEST(ShowContainer, DerivedKeyDependsOnSaltAndMaterial) {
  Salt other = kGoldenSalt;
  // One flipped bit, in the last salt byte here and in the first material byte below, has to
  // change the derived key.
  other[15] ^= 1;
  KeyMaterial material = built_in_key_material();
  material[0] ^= 1;
  EXPECT_NE(derive_key(kGoldenSalt), derive_key(other));
  EXPECT_NE(derive_key(kGoldenSalt), derive_key(kGoldenSalt, material));
  EXPECT_EQ(derive_key(kGoldenSalt), derive_key(kGoldenSalt));

  // A file sealed under other key material opens only with it.
  auto file = encode_with("{}", kGoldenSalt, kGoldenNonce, material);
  ASSERT_TRUE(file);
  // The wrong key material gives the same message as a damaged file; decode does not tell them
  // apart.
  EXPECT_EQ(decode(*file), fail(std::string(kDamaged)));
  EXPECT_EQ(decode(*file, material), std::string("{}"));
}

TEST(ShowContainer, DecodeOrder) {
  const Bytes valid = sealed("{\"show\":true}");
  // Copies the valid file with one byte replaced, so each case differs from a good file in that
  // byte alone.
  auto with = [&](std::size_t offset, std::uint8_t value) {
    Bytes copy = valid;
    copy[offset] = value;
    return copy;
  };
  const std::string magic(kMagic);
  auto bytes = [](std::string_view text) { return Bytes(text.begin(), text.end()); };
  // This file is both too short and of version 2, and the table expects the message about length.
  Bytes truncated_v2(valid.begin(), valid.begin() + 52);
  truncated_v2[8] = 2;
  // Sealing accepts bytes that are not UTF-8; only decode objects, after decrypting them.
  Bytes bad_text = *encode_with("\xff\xfe", kGoldenSalt, kGoldenNonce);

  struct Case {
    const char* what;
    Bytes file;
    Result<std::string> expected;
  };
  // The cases follow the decisions in decode. With the magic present, length is judged before
  // version, and the text is checked after decryption. Without it the whole file counts as legacy
  // text and must be valid UTF-8, so an empty file is an empty text, not a truncated container.
  const Case cases[] = {
      {"the magic alone", bytes(magic), fail(std::string(kTruncated))},
      {"52 bytes", Bytes(valid.begin(), valid.begin() + 52), fail(std::string(kTruncated))},
      {"52 bytes: length comes before version", truncated_v2, fail(std::string(kTruncated))},
      {"version 2", with(8, 2), fail(unsupported_version(2))},
      {"version 0", with(8, 0), fail(unsupported_version(0))},
      {"version 255", with(8, 255), fail(unsupported_version(255))},
      {"decrypted text not UTF-8", bad_text, fail(std::string(kInvalidUtf8))},
      {"empty file is a legacy empty text", Bytes{}, std::string()},
      {"short legacy text", bytes("ZELVO"), std::string("ZELVO")},
      {"legacy JSON", bytes("{\"events\":[]}\n"), std::string("{\"events\":[]}\n")},
      {"lower-case magic is legacy text", bytes("zelvoshw\x01"), std::string("zelvoshw\x01")},
      {"legacy bytes that are not UTF-8", bytes("{\"a\":\"\xc3\x28\"}"), fail(std::string(kNotAShowFile))},
      {"overlong form", bytes("\xc0\xaf"), fail(std::string(kNotAShowFile))},
      {"surrogate", bytes("\xed\xa0\x80"), fail(std::string(kNotAShowFile))},
      {"above U+10FFFF", bytes("\xf4\x90\x80\x80"), fail(std::string(kNotAShowFile))},
      {"cut sequence", bytes("ab\xe2\x82"), fail(std::string(kNotAShowFile))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode(c.file), c.expected);
  }
  EXPECT_EQ(unsupported_version(2),
            "This show file uses container version 2, which this version of Control Voduro cannot read. Update the "
            "app.");
}

TEST(ShowContainer, EveryByteAfterTheVersionIsAuthenticated) {
  const Bytes valid = sealed("{\"x\":[1,2,3]}");
  // Starts at 9 because changes to the magic or the version take other paths with other results.
  // From there the loop covers salt, nonce, ciphertext and whatever follows it up to the end.
  for (std::size_t offset = 9; offset < valid.size(); ++offset) {
    Bytes copy = valid;
    copy[offset] ^= 0x01;
    ASSERT_EQ(decode(copy), fail(std::string(kDamaged))) << "offset " << offset;
  }
  // A changed magic makes it a legacy file, which the sealed bytes never pass as text
  // (here: the version byte 1 is valid UTF-8, the ciphertext almost never is).
  Bytes renamed = valid;
  renamed[0] = 'X';
  auto legacy = decode(renamed);
  // The salt and nonce are random, so either outcome is possible. If the bytes happen to be valid
  // UTF-8, they must come back unchanged, header included.
  if (legacy) {
    EXPECT_EQ(*legacy, std::string(as_text(renamed)));
  } else {
    EXPECT_EQ(legacy.error(), kNotAShowFile);
  }
}

}  // namespace
}  // namespace zelvo::show_container
