#include "v1_transport/msgpack_reply.hpp"

#include "platform/encoding/hex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelvo::v1_transport {
namespace {

Bytes hex(std::string_view text) { return platform::encoding::hex_decode(text).value(); }

TEST(MsgpackReply, ConvertsEachKindOfValue) {
  struct Case {
    const char* name;
    std::string msgpack;  // hex
    std::string json;
  };
  const Case cases[] = {
      {"integer key", "8101a161", R"({"1":"a"})"},
      {"bin as standard base64", "c4020102", R"("AQI=")"},
      {"ext keeps only its type", "d4ff00", R"({"__ext":-1})"},
      {"float 32 widened", "ca3dcccccd", "0.10000000149011612"},
      {"float 64", "cb3ff8000000000000", "1.5"},
      {"NaN", "cb7ff8000000000000", "null"},
      {"infinite float 32", "ca7f800000", "null"},
      {"str that is not UTF-8", "a2c328", R"("")"},
      {"unsigned above the signed range", "cfffffffffffffffff", "18446744073709551615"},
      {"most negative", "d38000000000000000", "-9223372036854775808"},
      {"nil and booleans", "93c0c2c3", "[null,false,true]"},
      {"empty containers", "929080", "[[],{}]"},
      {"sorted keys, a later duplicate wins", "83a16201a16102a16203", R"({"a":2,"b":3})"},
      {"keys of other kinds", "84fd01c002c303a1ff04", R"({"":4,"-3":1,"null":2,"true":3})"},
      {"float key", "81cb3ff800000000000001", R"({"1.5":1})"},
      {"byte order of keys", "82a2c3a902a17a01", "{\"z\":1,\"\xc3\xa9\":2}"},
      {"nested values convert too", "81a1618201c4010a02a2c328", R"({"a":{"1":"Cg==","2":""}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto json = decode_msgpack_buffer(hex(c.msgpack));
    ASSERT_TRUE(json) << json.error();
    EXPECT_EQ(*json, c.json);
  }
  // A map large enough to have its equal keys folded first keeps the same rule.
  Bytes many{0xde, 0x00, 40};
  for (std::uint8_t i = 0; i < 40; ++i) many.insert(many.end(), {0xa1, static_cast<std::uint8_t>("ba"[i % 2]), i});
  EXPECT_EQ(decode_msgpack_buffer(many), R"({"a":39,"b":38})");
}

TEST(MsgpackReply, NestingStopsAtTheLimit) {
  auto nested = [](std::size_t depth) {
    Bytes b(depth, 0x91);  // arrays of one element
    b.push_back(0x00);
    return b;
  };
  auto deepest = decode_msgpack_buffer(nested(kMsgpackMaxDepth));
  ASSERT_TRUE(deepest) << deepest.error();
  EXPECT_EQ(deepest->size(), 2 * kMsgpackMaxDepth + 1);
  EXPECT_FALSE(decode_msgpack_buffer(nested(kMsgpackMaxDepth + 1)));
}

TEST(MsgpackReply, KeysNamedByKeysInsideThemHaveABoundedName) {
  // {{{…{"\"": 0}…: 0}: 0}: 0}: each map key is named by its JSON text, so the
  // quote's escapes double at every level.
  auto keys_in_keys = [](std::size_t levels) {
    Bytes b;
    for (std::size_t i = 0; i < levels; ++i) b.push_back(0x81);
    b.insert(b.end(), {0x81, 0xa1, '"', 0x00});
    for (std::size_t i = 0; i < levels; ++i) b.push_back(0x00);
    return b;
  };
  EXPECT_EQ(decode_msgpack_buffer(keys_in_keys(0)), R"({"\"":0})");
  EXPECT_EQ(decode_msgpack_buffer(keys_in_keys(1)), R"({"{\"\\\"\":0}":0})");
  // 2^40 backslashes wanted from 85 bytes.
  EXPECT_EQ(decode_msgpack_buffer(keys_in_keys(40)), fail(std::string(kMsgpackKeysTooLarge)));
  // The budget is the name text in all, however it is spread over keys.
  Bytes many{0xde, 0x01, 0x00};  // a map of 256 entries…
  for (int i = 0; i < 256; ++i) {
    many.push_back(0x91);  // …each keyed by a one-element array holding a 4 KiB bin
    many.insert(many.end(), {0xc5, 0x10, 0x00});
    many.insert(many.end(), 4096, static_cast<std::uint8_t>(i));
    many.push_back(0x00);
  }
  EXPECT_EQ(decode_msgpack_buffer(many), fail(std::string(kMsgpackKeysTooLarge)));
}

// The limit is on the text as written: escapes, base64 and keys count, a
// duplicate key that is replaced does not.
TEST(MsgpackReply, TheTextStopsAtItsLimit) {
  struct Case {
    const char* name;
    std::string msgpack;  // hex
    std::string json;
  };
  const Case cases[] = {
      {"nils", "94c0c0c0c0", "[null,null,null,null]"},
      {"escapes", "a4220a0141", "\"\\\"\\n\\u0001A\""},
      {"bin", "c40401020304", "\"AQIDBA==\""},
      {"a replaced duplicate", "83a16101a16102a16203", R"({"a":2,"b":3})"},
      {"a key of another kind", "81c002", R"({"null":2})"},
      {"ext", "d4ff00", R"({"__ext":-1})"},
      {"nested", "9191a3616263", R"([["abc"]])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_msgpack_buffer(hex(c.msgpack), c.json.size()), c.json);
    EXPECT_EQ(decode_msgpack_buffer(hex(c.msgpack), c.json.size() - 1), fail(std::string(kMsgpackTextTooLarge)));
  }
}

TEST(MsgpackReply, AReplyOfNilsPastTheLimitIsRefused) {
  Bytes nils{0xdd, 0x00, 0x40, 0x00, 0x00};  // an array of 4 Mi nils: 21 MB of "null,"
  nils.resize(nils.size() + (std::size_t{4} << 20), 0xc0);
  EXPECT_EQ(decode_msgpack_buffer(nils), fail(std::string(kMsgpackTextTooLarge)));
  // The same reply shortened to what its text allows converts.
  const std::size_t fits = (kMsgpackMaxText - 1) / 5;
  Bytes shorter{0xdd, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) shorter[1 + i] = static_cast<std::uint8_t>(fits >> (8 * (3 - i)));
  shorter.resize(shorter.size() + fits, 0xc0);
  auto converted = decode_msgpack_buffer(shorter);
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_EQ(converted->size(), fits * 5 + 1);
}

TEST(MsgpackReply, UnreadableBuffersAreErrors) {
  const char* broken[] = {
      "",            // nothing
      "92 01",       // an array missing its second element
      "a5 6869",     // a str shorter than it says
      "dd ffffffff", // four billion elements declared, none sent
      "df ffffffff", // the same for a map
      "c6 ffffffff 00",
      "c1",          // never used
      "0102",        // a value and bytes after it
      "81a161 01 75", // a map, then the start of something else
  };
  for (const char* b : broken) {
    SCOPED_TRACE(b);
    std::string text(b);
    std::erase(text, ' ');
    auto json = decode_msgpack_buffer(hex(text));
    ASSERT_FALSE(json) << *json;
    EXPECT_FALSE(json.error().empty());
  }
  // The first value of a buffer with more after it (the tail of one reply run
  // into the next) is never taken for the reply.
  EXPECT_EQ(decode_msgpack_buffer(hex("75a66d616e75616c")), fail(std::string(kMsgpackTrailingBytes)));
}

}  // namespace
}  // namespace zelvo::v1_transport
