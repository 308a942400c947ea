/*
 * Pins down how the arguments of a page's command are turned from JSON into C++ values, down to
 * the exact error texts. The first tests call read_value on single JSON values and fix which types
 * and ranges each reader takes. The later ones go through CommandArgs, which looks up a key, reads
 * its value the same way and puts the command and key in front of any error. Failures are returned
 * as results and not thrown, so they are compared with fail(...) like any other value. A change of
 * wording on either layer shows up here.
 */
#include "lib/command_args.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zelvo::lib {
namespace {

// Throws on malformed text, so a typo in a test's JSON fails that test and does not pass as a
// refused value.
Json parse(std::string_view text) { return Json::parse(text); }

// Each reader against values taken from JSON text, as the page sends them.
TEST(ReadValue, UnsignedIntegersInRangeOnly) {
  // Each width is tried at its largest value and one past it: 65535 fits in u16, 65536 does not.
  // The value is never cut down to fit.
  EXPECT_EQ(read_value<std::uint16_t>(parse("65535")), 65535);
  EXPECT_EQ(read_value<std::uint16_t>(parse("0")), 0);
  EXPECT_EQ(read_value<std::uint16_t>(parse("65536")), fail("invalid value: integer 65536, expected u16"));
  EXPECT_EQ(read_value<std::uint32_t>(parse("4294967295")), 4294967295u);
  EXPECT_EQ(read_value<std::uint32_t>(parse("4294967296")), fail("invalid value: integer 4294967296, expected u32"));
  EXPECT_EQ(read_value<std::uint64_t>(parse("18446744073709551615")), std::numeric_limits<std::uint64_t>::max());
  // One past u64 no longer parses as an integer.
  EXPECT_EQ(read_value<std::uint64_t>(parse("18446744073709551616")),
            fail("invalid type: number 1.8446744073709552e+19, expected u64"));
  // A negative whole number has the right type but the wrong range, so it is reported as an
  // invalid value and not as an invalid type.
  EXPECT_EQ(read_value<std::uint32_t>(parse("-1")), fail("invalid value: integer -1, expected u32"));
  EXPECT_EQ(read_value<std::uint64_t>(parse("-9223372036854775808")),
            fail("invalid value: integer -9223372036854775808, expected u64"));
  // Negative zero is still zero, so the sign alone does not cause a refusal.
  EXPECT_EQ(read_value<std::uint32_t>(parse("-0")), 0u);
}

TEST(ReadValue, IntegersWrittenAsFloatsAreRefused) {
  // Refused for how it is written, though 3.0 has no fraction. The message shows the parsed number
  // and not the text sent, which is why 1e3 is reported as 1000.0.
  EXPECT_EQ(read_value<std::uint32_t>(parse("3.0")), fail("invalid type: number 3.0, expected u32"));
  EXPECT_EQ(read_value<std::uint32_t>(parse("1e3")), fail("invalid type: number 1000.0, expected u32"));
  EXPECT_EQ(read_value<std::uint16_t>(parse("2.5")), fail("invalid type: number 2.5, expected u16"));
}

TEST(ReadValue, OtherTypesAreRefusedNamingTheValue) {
  // Nothing is converted: a string of digits stays a string. Scalars are quoted in the message,
  // while arrays and objects are only named by type.
  EXPECT_EQ(read_value<std::uint32_t>(parse(R"("20")")), fail("invalid type: string \"20\", expected u32"));
  EXPECT_EQ(read_value<std::uint32_t>(parse("true")), fail("invalid type: boolean true, expected u32"));
  EXPECT_EQ(read_value<std::uint32_t>(parse("null")), fail("invalid type: null, expected u32"));
  EXPECT_EQ(read_value<std::uint32_t>(parse("[1]")), fail("invalid type: array, expected u32"));
  EXPECT_EQ(read_value<std::uint32_t>(parse(R"({"a":1})")), fail("invalid type: object, expected u32"));
  EXPECT_EQ(read_value<std::string>(parse("5")), fail("invalid type: integer 5, expected a string"));
  EXPECT_EQ(read_value<std::string>(parse("false")), fail("invalid type: boolean false, expected a string"));
  // The refused string is quoted as JSON, so control characters stay on one line.
  EXPECT_EQ(read_value<bool>(parse(R"("a\"b\n")")), fail(R"(invalid type: string "a\"b\n", expected a boolean)"));
}

TEST(ReadValue, TextIsTakenAsIs) {
  EXPECT_EQ(read_value<std::string>(parse(R"("  PING:1 \u2026")")), "  PING:1 \xE2\x80\xA6");
  EXPECT_EQ(read_value<std::string>(parse(R"("")")), "");
}

TEST(ReadValue, FloatsAnyFiniteNumberInRange) {
  EXPECT_EQ(read_value<float>(parse("2.5")), 2.5f);
  // Whole numbers are taken as floats, although floats are not taken as integers.
  EXPECT_EQ(read_value<float>(parse("3")), 3.0f);
  EXPECT_EQ(read_value<float>(parse("-7")), -7.0f);
  // Just under the largest float, about 3.403e38. 1e39 is still finite as a double, so it must be
  // refused before narrowing would make it infinite.
  EXPECT_EQ(read_value<float>(parse("3.4e38")), 3.4e38f);
  EXPECT_EQ(read_value<float>(parse("1e39")), fail("invalid value: number 1e+39, expected f32"));
  EXPECT_EQ(read_value<float>(parse("-1e39")), fail("invalid value: number -1e+39, expected f32"));
  // JSON text can't express NaN, so the value is built directly.
  EXPECT_EQ(read_value<float>(Json(std::numeric_limits<double>::quiet_NaN())),
            fail("invalid value: number NaN, expected f32"));
  EXPECT_EQ(read_value<float>(parse(R"("1.5")")), fail("invalid type: string \"1.5\", expected f32"));
}

TEST(ReadValue, BooleansOnlyTrueOrFalse) {
  EXPECT_EQ(read_value<bool>(parse("true")), true);
  EXPECT_EQ(read_value<bool>(parse("false")), false);
  // 1 does not count as true, nor does the string "true".
  EXPECT_EQ(read_value<bool>(parse("1")), fail("invalid type: integer 1, expected a boolean"));
  EXPECT_EQ(read_value<bool>(parse(R"("true")")), fail("invalid type: string \"true\", expected a boolean"));
}

TEST(ReadValue, JsonIsAnyValueUnchanged) {
  for (auto text : {"null", "0", "\"s\"", "[1,{\"b\":2}]", "{\"z\":1,\"a\":[true]}"}) {
    EXPECT_EQ(read_value<Json>(parse(text)), parse(text)) << text;
  }
}

TEST(ReadValue, StatusPeersAsObjectsOrTriples) {
  // A peer may be an object, read by member name in any order with unknown members ignored, or a
  // triple, read by position as deviceId, ip, keyB64. The second peer therefore puts "d2" first
  // and the key last.
  auto peers = read_value<std::vector<StatusPeerArg>>(parse(R"([
      {"keyB64": "k1", "ip": "10.0.0.2", "deviceId": "d1", "label": "ignored"},
      ["d2", "10.0.0.3", "k2"]
  ])"));
  ASSERT_TRUE(peers) << peers.error();
  EXPECT_EQ(*peers, (std::vector<StatusPeerArg>{{"d1", "10.0.0.2", "k1"}, {"d2", "10.0.0.3", "k2"}}));
  EXPECT_EQ(read_value<std::vector<StatusPeerArg>>(parse("[]")), std::vector<StatusPeerArg>{});
}

TEST(ReadValue, StatusPeerFaultsNameTheElementAndField) {
  // Elements are counted from 0, and the first fault ends the reading. A single peer outside an
  // array is refused. A triple must have exactly 3 entries, and a wrong entry is named by the
  // field its position stands for: the 3 in ["d","i",3] is reported as keyB64.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"deviceId": "d", "ip": "i", "keyB64": "k"})", "invalid type: object, expected an array of StatusPeerArg"},
      {R"([{"deviceId": "d", "keyB64": "k"}])", "element 0: missing field `ip`"},
      {R"([{"ip": "i", "keyB64": "k"}])", "element 0: missing field `deviceId`"},
      // Members are checked in order: deviceId, ip, keyB64.
      {R"([{"deviceId": 1}])", "element 0: field `deviceId`: invalid type: integer 1, expected a string"},
      {R"([["d","i","k"], {"deviceId": "d", "ip": null, "keyB64": "k"}])",
       "element 1: field `ip`: invalid type: null, expected a string"},
      {R"([["d","i"]])", "element 0: invalid length 2, expected struct StatusPeerArg with 3 elements"},
      {R"([["d","i","k","x"]])", "element 0: invalid length 4, expected struct StatusPeerArg with 3 elements"},
      {R"([["d","i",3]])", "element 0: field `keyB64`: invalid type: integer 3, expected a string"},
      {R"(["d"])", "element 0: invalid type: string \"d\", expected struct StatusPeerArg"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(read_value<std::vector<StatusPeerArg>>(parse(text)), fail(expected)) << text;
  }
}

TEST(CommandArgs, RequiredAndOptionalKeys) {
  // Holds one key of each kind: a good number, a null, a string and one that nobody asks for,
  // which causes no error.
  std::optional<Json> args = parse(R"({"port": 5886, "tcpPort": null, "id": "x", "extra": [1]})");
  CommandArgs reader("lan_send_command", args);
  EXPECT_EQ(reader.required<std::uint16_t>("port"), 5886);
  using OptionalText = Result<std::optional<std::string>>;
  using OptionalPort = Result<std::optional<std::uint16_t>>;
  EXPECT_EQ(reader.optional<std::string>("id"), OptionalText(std::optional<std::string>("x")));
  // Null and a missing key mean the same for an optional argument: no value.
  EXPECT_EQ(reader.optional<std::uint16_t>("tcpPort"), OptionalPort(std::nullopt));
  EXPECT_EQ(reader.optional<std::uint16_t>("udpPort"), OptionalPort(std::nullopt));
  // A missing required key is an error that names the key and the command twice, once in the
  // common prefix and once in the reason.
  EXPECT_EQ(reader.required<std::string>("ip"),
            fail("invalid args `ip` for command `lan_send_command`: command lan_send_command missing required key ip"));
  EXPECT_EQ(reader.required<Json>("tcpPort"), Json(nullptr));  // a required JSON argument may be null
  // Optional only covers absence: a value that is present but of the wrong type is still an error,
  // and is not treated as left out.
  EXPECT_EQ(reader.optional<std::string>("port"),
            fail("invalid args `port` for command `lan_send_command`: invalid type: integer 5886, expected a string"));
}

TEST(CommandArgs, BytesPayloadFailsEveryKey) {
  // An empty optional stands for a call that came with bytes in place of JSON, so there are no
  // keys to look up.
  std::optional<Json> bytes;
  CommandArgs reader("lan_discover", bytes);
  const std::string expected =
      "invalid args `timeoutMs` for command `lan_discover`: command lan_discover expected a value for key timeoutMs "
      "but the IPC call used a bytes payload";
  // Even an optional key fails here. Treating it as absent would let a call of the wrong form run
  // with default values.
  EXPECT_EQ(reader.optional<std::uint64_t>("timeoutMs"), fail(expected));
  EXPECT_EQ(reader.required<std::uint64_t>("timeoutMs"), fail(expected));
}

TEST(CommandArgs, KeysMatchExactly) {
  // Three near misses, by capitals and by a trailing space. None may stand in for deviceId, so the
  // required key counts as missing.
  std::optional<Json> args = parse(R"({"DeviceId": "a", "deviceid": "b", "deviceId ": "c"})");
  CommandArgs reader("connect_ble_device", args);
  EXPECT_FALSE(reader.required<std::string>("deviceId"));
}

TEST(FailureTexts, Wording) {
  // Both texts are compared in full, so any change of wording, backticks included, fails here.
  EXPECT_EQ(command_not_found("nope"), "Command nope not found");
  EXPECT_EQ(state_not_managed("ble", "read_device_rssi"),
            "state not managed for field `ble` on command `read_device_rssi`. You must call `.manage()` before using "
            "this command");
}

}  // namespace
}  // namespace zelvo::lib
