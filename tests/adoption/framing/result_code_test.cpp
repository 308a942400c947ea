/*
 * Checks how a reply's status is taken from a decoded frame: the first record with tag 0x00 must
 * hold exactly one byte, and that byte must be a known code from 0 to 20. The byte-to-code mapping
 * and the code names are checked over the whole byte range, then read_result is run on hand-built
 * frames and once on a frame that went through the encoder and decoder.
 */
#include "adoption/framing/result_code.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "adoption/framing/frame.hpp"

namespace zelvo::adoption::framing {
namespace {

// The opcode is fixed because these cases vary the records alone.
DecodedFrame reply_with(std::vector<Tlv> tlvs) { return {0x89, std::move(tlvs)}; }

TEST(ResultCode, NamesAreTheTextFormsMessagesEmbed) {
  // The position in this array is the code's numeric value, so the order matters: index 5 is
  // NotAuthorized and index 20, the last, is EnrollStoreFull.
  constexpr std::array<std::string_view, 21> kExpected{
      "Ok",           "NotInAdoptionMode", "BondsFull",          "PinRateLimited",
      "PinLockout",   "NotAuthorized",     "StaleProof",         "WeakPin",
      "InvalidSequence", "UnknownPeer",    "InternalError",      "InvalidArgs",
      "ChunkOverflow", "ChunkSequenceError", "TimeoutInProgress", "PairingFailed",
      "BondStoreFull", "Busy",             "ChannelRequired",    "NotInPairingMode",
      "EnrollStoreFull"};
  // The counter is wider than a byte on purpose: a std::uint8_t would wrap from 255 to 0 and the
  // loop would not end.
  for (unsigned value = 0; value <= 255; ++value) {
    const auto code = result_code_from_byte(static_cast<std::uint8_t>(value));
    if (value < kExpected.size()) {
      ASSERT_TRUE(code) << value;
      EXPECT_EQ(static_cast<unsigned>(*code), value);
      EXPECT_EQ(result_code_name(*code), kExpected[value]);
    } else {
      EXPECT_FALSE(code) << value;
    }
  }
}

TEST(ReadResult, AppliesTheOneRule) {
  struct Case {
    const char* what;
    std::vector<Tlv> tlvs;
    FrameResult<ResultCode> expected;
  };
  // A result record may stand after other records, but a later one is not consulted when the first
  // is malformed: an empty first record fails with length 0 although a valid Ok follows. A zero
  // byte under tag 0x80 is no substitute for a result.
  const std::vector<Case> cases = {
      {"ok", {{0x00, {0x00}}}, ResultCode::Ok},
      {"not authorized", {{0x80, {0x7B}}, {0x00, {0x05}}}, ResultCode::NotAuthorized},
      {"codes past the catalogue's statuses", {{0x00, {15}}}, ResultCode::PairingFailed},
      {"highest code", {{0x00, {20}}}, ResultCode::EnrollStoreFull},
      {"first record wins", {{0x00, {0x00}}, {0x00, {0x05}}}, ResultCode::Ok},
      {"first record wins even when bad", {{0x00, {}}, {0x00, {0x00}}},
       std::unexpected(FrameError::bad_tlv_length(0x00, 1, 0))},
      {"missing", {{0x80, {0x00}}}, std::unexpected(FrameError::missing_result_tag())},
      {"two bytes", {{0x00, {0x00, 0x00}}}, std::unexpected(FrameError::bad_tlv_length(0x00, 1, 2))},
      {"above 20", {{0x00, {21}}}, std::unexpected(FrameError::unknown_result_code(21))},
      {"0xFF", {{0x00, {0xFF}}}, std::unexpected(FrameError::unknown_result_code(0xFF))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_result(reply_with(c.tlvs)), c.expected) << c.what;
  }
}

TEST(ReadResult, ErrorsReadAsTheMessagesShowThem) {
  EXPECT_EQ(read_result(reply_with({{0x00, {21}}})).error().display(), "unknown result code 0x15");
  EXPECT_EQ(read_result(reply_with({{0x00, {}}})).error().display(),
            "TLV tag=0x00: expected 1 bytes, got 0");
  EXPECT_EQ(read_result(reply_with({})).error().display(), "response missing result tag 0x00");
}

TEST(ReadResult, DuplicateResultRecordsStayInTheDecodedFrame) {
  auto frame = decode_frame(encode_frame(0x89, {{0x00, {0x00}}, {0x00, {0x05}}}));
  ASSERT_TRUE(frame);
  // The reader takes Ok from the first record and leaves the NotAuthorized record behind it in
  // place, as the size below shows.
  EXPECT_EQ(read_result(*frame), ResultCode::Ok);
  EXPECT_EQ(frame->tlvs.size(), 2u);
}

}  // namespace
}  // namespace zelvo::adoption::framing
