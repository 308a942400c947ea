/*
 * Fixes the v3 pairing messages at byte and text level. Requests are compared with literal frames;
 * replies are built with the real frame encoder from small record helpers, then parsed. A reply
 * parser works in stages: it decodes the frame, reads the result code, turns some codes into
 * outcomes and the others into rejections, and reads the remaining fields only on success. Each
 * stage has its own error wording, which the tests compare in full.
 */
#include "adoption/v3/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adoption/framing/frame.hpp"
#include "platform/encoding/hex.hpp"

namespace zelvo::adoption::v3 {
namespace {

using framing::Tlv;

Bytes hex(std::string text) {
  std::erase(text, ' ');
  return platform::encoding::hex_decode(text).value();
}

Bytes run(std::size_t n, std::uint8_t byte) { return Bytes(n, byte); }

// The reply opcode defaults to 0x81, and a case below passes another one to show that the parser
// accepts it.
Bytes reply(std::vector<Tlv> tlvs, std::uint8_t op = 0x81) {
  return framing::encode_frame(op, tlvs);
}

Tlv result(std::uint8_t code) { return {0x00, {code}}; }
// The default sizes of this helper and the next are the valid ones; tests pass another size to get
// a wrong-length record. The fill bytes differ so that a mixed-up key and nonce would show.
Tlv server_pub(std::size_t n = 32) { return {0xA1, run(n, 0x5E)}; }
Tlv nonce(std::size_t n = 16) { return {0xA2, run(n, 0x4E)}; }

template <class T>
std::string error_of(const Result<T>& r) {
  // A success becomes a marker text, so a case that wrongly parses shows up as a readable mismatch
  // instead of a call to error() on a value.
  return r ? std::string("(no error)") : r.error();
}

TEST(V3Requests, AreTheFramesTheDeviceExpects) {
  const channel::PublicKey client = [] {
    channel::PublicKey k;
    // Counting bytes 0 to 31, unlike a constant fill, expose a key that is shifted or reversed on
    // its way into the frame.
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
    return k;
  }();
  const Bytes open = encode_channel_open(client);
  // Two bytes of version and opcode, three of record header and 32 of key make 37.
  EXPECT_EQ(open.size(), 37u);
  EXPECT_EQ(Bytes(open.begin(), open.begin() + 5), hex("01 01 A0 00 20"));
  EXPECT_EQ(Bytes(open.begin() + 5, open.end()), Bytes(client.begin(), client.end()));

  // Enroll has the same opcode as ChannelOpen, 0x01, but carries no record.
  EXPECT_EQ(encode_enroll(), hex("01 01"));

  channel::Proof proof;
  proof.fill(0x99);
  EXPECT_EQ(encode_prove(proof), framing::encode_frame(0x02, {{0x74, run(32, 0x99)}}));
  EXPECT_EQ(encode_prove(proof).size(), 37u);

  EXPECT_EQ(encode_reset(), hex("01 06 10 00 05 52 45 53 45 54"));
}

TEST(ParseChannelOpen, ReadsKeysNonceAndFlagWhereverTheResultStands) {
  struct Case {
    const char* what;
    Bytes input;
    bool pairable;
  };
  // The flag under tag 0x77 is judged by its first byte, and any non-zero value there means
  // pairable. So 00 01 is false although its second byte is set, 7F is true, and an empty or
  // absent flag is false. The second 0xA1 record has a bad length but is never measured, because
  // the first one is used.
  const std::vector<Case> cases = {
      {"result first, no flag", reply({result(0), server_pub(), nonce()}), false},
      {"result after the keys", reply({server_pub(), nonce(), result(0)}), false},
      {"empty flag", reply({result(0), server_pub(), nonce(), {0x77, {}}}), false},
      {"flag 00", reply({result(0), server_pub(), nonce(), {0x77, {0x00, 0x01}}}), false},
      {"flag 01", reply({result(0), server_pub(), nonce(), {0x77, {0x01}}}), true},
      {"flag 7f", reply({result(0), server_pub(), nonce(), {0x77, {0x7F}}}), true},
      {"second 0xA1 of another length ignored",
       reply({result(0), server_pub(), {0xA1, run(3, 0)}, nonce(), {0x33, {1, 2}}}), false},
      {"any reply opcode", reply({result(0), server_pub(), nonce()}, 0x01), false},
  };
  for (const Case& c : cases) {
    auto parsed = parse_channel_open(c.input);
    ASSERT_TRUE(parsed) << c.what << ": " << parsed.error();
    EXPECT_EQ(Bytes(parsed->server_pub.begin(), parsed->server_pub.end()), run(32, 0x5E)) << c.what;
    EXPECT_EQ(Bytes(parsed->channel_nonce.begin(), parsed->channel_nonce.end()), run(16, 0x4E))
        << c.what;
    EXPECT_EQ(parsed->pairable, c.pairable) << c.what;
  }
}

TEST(ReplyReaders, RefuseWithTheExactTexts) {
  struct Case {
    const char* what;
    // The lambdas below capture nothing and so convert to this plain function pointer, which lets
    // parsers with different result types share one table.
    std::string (*parse)(const Bytes&);
    Bytes input;
    std::string expected;
  };
  auto open = [](const Bytes& b) { return error_of(parse_channel_open(b)); };
  auto enroll = [](const Bytes& b) { return error_of(parse_enroll(b)); };
  auto prove = [](const Bytes& b) { return error_of(parse_prove(b)); };
  // The wording tells the stage: "decode" for a broken frame, "result" for a missing, overlong or
  // unknown code, "rejected" for a known code other than success, and no prefix for a bad field. A
  // rejection wins even when both keys are present and valid. A 32-byte nonce is refused, not cut
  // to 16.
  const std::vector<Case> cases = {
      {"one byte", open, hex("01"), "ChannelOpen decode: frame too short"},
      {"bad version", prove, hex("02 82 00 00 01 00"),
       "Prove decode: unexpected protocol version 0x02"},
      {"truncated", enroll, hex("01 81 00 00 05 00"), "Enroll decode: truncated TLV record"},
      {"rejected with both keys", open, reply({result(1), server_pub(), nonce()}),
       "ChannelOpen rejected: NotInAdoptionMode"},
      {"busy", open, reply({result(17)}), "ChannelOpen rejected: Busy"},
      {"two-byte result", open, reply({{0x00, {0, 0}}, server_pub(), nonce()}),
       "ChannelOpen result: TLV tag=0x00: expected 1 bytes, got 2"},
      {"unknown result", prove, reply({result(21)}), "Prove result: unknown result code 0x15"},
      {"no result", enroll, reply({{0x75, run(32, 1)}}),
       "Enroll result: response missing result tag 0x00"},
      {"no server key", open, reply({result(0), nonce()}), "reply missing server_pub (TLV 0xa1)"},
      {"short server key", open, reply({result(0), server_pub(31), nonce()}),
       "server_pub is 31 bytes, expected 32"},
      {"no nonce", open, reply({result(0), server_pub()}),
       "reply missing channel_nonce (TLV 0xa2)"},
      {"32-byte nonce", open, reply({result(0), server_pub(), nonce(32)}),
       "channel_nonce is 32 bytes, expected 16"},
      {"enrolled without key", enroll, reply({result(0), {0x76, {1}}}),
       "reply missing enrollment_key (TLV 0x75)"},
      {"enrolled with short key", enroll, reply({result(0), {0x75, run(16, 1)}}),
       "enrollment_key is 16 bytes, expected 32"},
      {"enroll otherwise rejected", enroll, reply({result(5)}), "Enroll rejected: NotAuthorized"},
      {"stale proof", prove, reply({result(6)}), "Prove rejected: StaleProof"},
      {"prove not in pairing mode", prove, reply({result(19)}), "Prove rejected: NotInPairingMode"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.parse(c.input), c.expected) << c.what;
}

TEST(ParseEnroll, MapsCodesAndReadsKeyAndSlot) {
  // std::get throws if the parser chose another outcome, so a wrong alternative fails the test
  // instead of being read as an enrollment.
  auto enrolled = [](const Bytes& input) {
    return std::get<Enrolled>(parse_enroll(input).value());
  };
  const Bytes key = run(32, 0xE7);

  const Enrolled no_slot = enrolled(reply({result(0), {0x75, key}}));
  EXPECT_EQ(Bytes(no_slot.enrollment_key.begin(), no_slot.enrollment_key.end()), key);
  EXPECT_EQ(no_slot.slot, 0);
  // The slot is the first byte of its record, so 03 04 gives 3. A missing or empty record gives
  // slot 0 and does not spoil the enrollment.
  EXPECT_EQ(enrolled(reply({result(0), {0x75, key}, {0x76, {0x03, 0x04}}})).slot, 3);
  EXPECT_EQ(enrolled(reply({result(0), {0x75, key}, {0x76, {}}})).slot, 0);

  // Codes 19 and 20 are outcomes for Enroll, not errors, while Prove reports 19 as a rejection.
  EXPECT_TRUE(std::holds_alternative<NotInPairingMode>(parse_enroll(reply({result(19)})).value()));
  EXPECT_TRUE(std::holds_alternative<StoreFull>(parse_enroll(reply({result(20)})).value()));
  // These two read nothing else: a malformed key beside them does not matter.
  EXPECT_TRUE(
      std::holds_alternative<StoreFull>(parse_enroll(reply({result(20), {0x75, {1}}})).value()));
}

TEST(ParseProve, MapsOkAndNotAuthorized) {
  EXPECT_EQ(parse_prove(reply({result(0)})).value(), ProveOutcome::Authorized);
  // NotAuthorized means different things by message: Prove turns it into NeedsEnrollment, whereas
  // Enroll fails with "rejected".
  EXPECT_EQ(parse_prove(reply({{0x80, {}}, result(5)})).value(), ProveOutcome::NeedsEnrollment);
}

TEST(Fixed, TakesTheFirstRecordOfTheTag) {
  const std::vector<Tlv> tlvs = {{0x10, run(32, 1)}, {0x10, run(32, 2)}};
  EXPECT_EQ(fixed(tlvs, 0x10, "x").value()[0], 1);
  EXPECT_EQ(error_of(fixed(tlvs, 0xAB, "thing")), "reply missing thing (TLV 0xab)");
  // A record that is present but empty is reported by its length, not as missing.
  EXPECT_EQ(error_of(fixed({{0x10, {}}}, 0x10, "thing")), "thing is 0 bytes, expected 32");
}

}  // namespace
}  // namespace zelvo::adoption::v3
