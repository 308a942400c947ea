/*
 * Pins down the byte layout of an adoption frame from both sides: a version byte 0x01, an opcode
 * byte, then records made of a one-byte tag, a two-byte big-endian length and the value. Literal
 * hex goes through decode_frame and is compared with whole expected structures or exact errors.
 * encode_frame is checked against literal bytes first, and then its output is fed back to the
 * decoder. The error texts are fixed here too, because the message tests compare strings built
 * from them.
 */
#include "adoption/framing/frame.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/encoding/hex.hpp"

namespace zelvo::adoption::framing {
namespace {

// "01 09 00" → bytes; spaces are only for reading.
Bytes hex(std::string text) {
  std::erase(text, ' ');
  return platform::encoding::hex_decode(text).value();
}

// Parentheses matter here: they ask for n copies of the byte, while braces would be taken as a
// list of elements.
Bytes filled(std::size_t n, std::uint8_t byte = 0xAB) { return Bytes(n, byte); }

Bytes concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(DecodeFrame, ReadsWellFormedFrames) {
  struct Case {
    const char* what;
    Bytes input;
    DecodedFrame expected;
  };
  // The declared length 01 02 is 1 * 256 + 2 = 258, so a decoder that swapped the two length bytes
  // would look for 513 and refuse the frame.
  const std::vector<Case> cases = {
      {"header only", hex("01 09"), {0x09, {}}},
      {"empty value", hex("01 09 00 00 00"), {0x09, {{0x00, {}}}}},
      {"one-byte result", hex("01 09 00 00 01 05"), {0x09, {{0x00, {0x05}}}}},
      {"records in wire order",
       hex("01 89 00 00 01 00 81 00 02 00 07 80 00 02 7B 7D"),
       {0x89, {{0x00, {0x00}}, {0x81, {0x00, 0x07}}, {0x80, {0x7B, 0x7D}}}}},
      {"opcode is not looked at", hex("01 FF"), {0xFF, {}}},
      {"258-byte value in full", concat(hex("01 09 80 01 02"), filled(258)),
       {0x09, {{0x80, filled(258)}}}},
  };
  for (const Case& c : cases) {
    auto decoded = decode_frame(c.input);
    // The streamed text is evaluated only when the assertion fails, so error() is not touched on a
    // decoded frame.
    ASSERT_TRUE(decoded) << c.what << ": " << decoded.error().debug();
    EXPECT_EQ(*decoded, c.expected) << c.what;
  }
}

TEST(DecodeFrame, RefusesMalformedFramesWithoutPartialResults) {
  struct Case {
    const char* what;
    Bytes input;
    FrameError expected;
  };
  // After the two leading bytes a record needs three header bytes plus its declared length.
  // Whatever is left over counts as the start of another record, so one or two stray bytes after a
  // good record refuse the whole frame. The 257-byte case is one byte short of its declared 258.
  const std::vector<Case> cases = {
      {"empty", {}, FrameError::too_short()},
      {"version only", hex("01"), FrameError::too_short()},
      {"wrong version", hex("02 09"), FrameError::bad_version(2)},
      {"wrong version wins over length", hex("00 09 00 00 00"), FrameError::bad_version(0)},
      {"3 bytes", hex("01 09 00"), FrameError::truncated_tlv()},
      {"header cut short", hex("01 09 00 00"), FrameError::truncated_tlv()},
      {"one stray byte", hex("01 09 00 00 01 05 FF"), FrameError::truncated_tlv()},
      {"two stray bytes", hex("01 09 00 00 01 05 FF FF"), FrameError::truncated_tlv()},
      {"value runs past the end", concat(hex("01 09 80 01 02"), filled(257)),
       FrameError::truncated_tlv()},
      {"largest declared length", hex("01 09 80 FF FF 00"), FrameError::truncated_tlv()},
      {"second record cut", hex("01 09 00 00 01 00 80 00 05 41 42"), FrameError::truncated_tlv()},
  };
  for (const Case& c : cases) {
    auto decoded = decode_frame(c.input);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error(), c.expected) << c.what << ": got " << decoded.error().debug();
  }
}

TEST(DecodeFrame, KeepsDuplicatesAndLooksUpTheFirst) {
  auto decoded = decode_frame(hex("01 89 00 00 01 00 00 00 01 05"));
  ASSERT_TRUE(decoded);
  // Decoding keeps both records with tag 0x00; it is find that settles on the first, so the 0x05
  // stays reachable through tlvs.
  ASSERT_EQ(decoded->tlvs.size(), 2u);
  EXPECT_EQ(decoded->tlvs[1], (Tlv{0x00, {0x05}}));
  ASSERT_NE(decoded->find(0x00), nullptr);
  EXPECT_EQ(decoded->find(0x00)->value, Bytes{0x00});
  EXPECT_EQ(decoded->find(0x80), nullptr);
}

TEST(EncodeFrame, WritesRecordsInOrderWithBigEndianLengths) {
  EXPECT_EQ(encode_frame(0x36, {}), hex("01 36"));
  EXPECT_EQ(encode_frame(0x01, {}), hex("01 01"));
  EXPECT_EQ(encode_frame(0x09, {{0x82, {0x01}}, {0x00, {}}, {0x82, {0x02}}}),
            hex("01 09 82 00 01 01 00 00 00 82 00 01 02"));

  // 300 is 0x012C, so the length bytes must read 01 2C. A value above 255 is needed to show that
  // the high byte is written and comes first.
  const Bytes frame = encode_frame(0x09, {{0x80, filled(300)}});
  ASSERT_EQ(frame.size(), 2u + 3u + 300u);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 5), hex("01 09 80 01 2C"));
}

TEST(EncodeFrame, RoundTripsThroughDecode) {
  // 65535 is the largest value a two-byte length can declare. The repeated tag 0x00 and the empty
  // value check that order and duplicates survive both directions.
  const std::vector<Tlv> tlvs{{0x00, {0x00}}, {0x80, filled(65535, 0x5A)}, {0x00, {}}, {0xA2, filled(16)}};
  auto decoded = decode_frame(encode_frame(0x8A, tlvs));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->op, 0x8A);
  EXPECT_EQ(decoded->tlvs, tlvs);
}

TEST(EncodeFrame, RefusesAValueItsLengthFieldCannotHold) {
  // 65536 needs a 17th bit; cut to two bytes it would be written as length 0, so the encoder
  // throws instead.
  EXPECT_THROW(encode_frame(0x09, {{0x80, filled(65536)}}), std::length_error);
}

TEST(FrameError, TextForms) {
  struct Case {
    FrameError error;
    const char* display;
    const char* debug;
  };
  // The display form writes versions, codes and tags as two lower-case hex digits, the debug form
  // in decimal: 0xAF is shown as 0xaf and 175. Lengths are decimal in both.
  const std::vector<Case> cases = {
      {FrameError::too_short(), "frame too short", "TooShort"},
      {FrameError::bad_version(2), "unexpected protocol version 0x02", "BadVersion(2)"},
      {FrameError::bad_version(0xAF), "unexpected protocol version 0xaf", "BadVersion(175)"},
      {FrameError::truncated_tlv(), "truncated TLV record", "TruncatedTlv"},
      {FrameError::missing_result_tag(), "response missing result tag 0x00", "MissingResultTag"},
      {FrameError::unknown_result_code(33), "unknown result code 0x21", "UnknownResultCode(33)"},
      {FrameError::bad_tlv_length(0x00, 1, 2), "TLV tag=0x00: expected 1 bytes, got 2",
       "BadTlvLength { tag: 0, expected: 1, got: 2 }"},
      {FrameError::bad_tlv_length(0x82, 1, 0), "TLV tag=0x82: expected 1 bytes, got 0",
       "BadTlvLength { tag: 130, expected: 1, got: 0 }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace zelvo::adoption::framing
