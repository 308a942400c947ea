/*
 * Pins the exact bytes of encoded request, upload-begin and upload-chunk frames, so a change in
 * field order, tag or length width fails here.
 */
#include "v1_transport/requests.hpp"

#include <gtest/gtest.h>

#include "test_hex.hpp"

namespace zelvo::v1_transport {
namespace {

using testing::hex;

TEST(EncodeRequest, BodyOnlyWhenGiven) {
  EXPECT_EQ(encode_request(0x09, std::nullopt), hex("01 09"));
  // An empty body still writes its tag and a zero length, whereas nullopt ends the frame after the
  // opcode.
  EXPECT_EQ(encode_request(0x09, ByteView{}), hex("01 09 80 00 00"));
  EXPECT_EQ(encode_request(0x32, as_bytes(R"({"volume":20})")),
            hex("01 32 80 00 0D 7B 22 76 6F 6C 75 6D 65 22 3A 32 30 7D"));
}

TEST(EncodeUploadBegin, MetadataLengthAndOptionalDigest) {
  EXPECT_EQ(encode_upload_begin(0x21, as_bytes("{}"), 0x01020304),
            hex("01 21 80 00 02 7B 7D 40 00 04 01 02 03 04"));
  Sha256Digest digest{};
  // Distinct byte values make a shifted or reordered digest visible.
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i);
  const Bytes frame = encode_upload_begin(0x4D, {}, 0xFFFFFFFF, digest);
  EXPECT_EQ(frame, hex("01 4D 80 00 00 40 00 04 FF FF FF FF 43 00 20"
                       "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"));
}

TEST(EncodeUploadChunk, SequenceThenData) {
  // The sequence takes four bytes, high byte first.
  EXPECT_EQ(encode_upload_chunk(0x22, 1, Bytes{0xAB}), hex("01 22 41 00 04 00 00 00 01 42 00 01 AB"));
  EXPECT_EQ(encode_upload_chunk(0x1A, 0x00010203, {}), hex("01 1A 41 00 04 00 01 02 03 42 00 00"));
}

}  // namespace
}  // namespace zelvo::v1_transport
