/*
 * Checks how a DeviceInfo record is decoded from CBOR and how its pairing generation is accepted
 * or refused. The helpers at the top return the encoded bytes of single items or headers, which
 * are concatenated into records that an ordinary encoder would not write. The table of accepted
 * input compares a complete DeviceInfoData, so a field set by mistake fails a case just as a
 * missing one does. Refusals are checked by their text.
 */
#include "adoption/ble/device_info.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace zelvo::adoption::ble {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A few CBOR items built by hand, so that maps can repeat keys and mix key types.
Bytes head(std::uint8_t major, std::uint64_t n) {
  // The major type fills the top three bits and the count or value the lower five, so text (3) of
  // length 5 starts with 0x65.
  const auto m = static_cast<std::uint8_t>(major << 5);
  if (n < 24) return {static_cast<std::uint8_t>(m | n)};
  Bytes out;
  // Takes the shortest width that holds n: 300 does not fit one byte, so uint(300) becomes 0x19
  // 0x01 0x2C.
  int width = n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : n <= 0xFFFFFFFF ? 4 : 8;
  out.push_back(static_cast<std::uint8_t>(m | (width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27)));
  // CBOR arguments are big-endian, so the highest byte goes first.
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  return out;
}
Bytes uint(std::uint64_t n) { return head(0, n); }
// CBOR stores a negative v as the unsigned -1 - v: -1 becomes 0 and -5 becomes 4. v must be below
// zero.
Bytes nint(std::int64_t v) { return head(1, static_cast<std::uint64_t>(-1 - v)); }
Bytes bytes(Bytes b) {
  auto out = head(2, b.size());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
Bytes text(std::string_view s) {
  auto out = head(3, s.size());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
// Writes only the header. The caller has to append n items, or n key and value pairs for a map,
// and nothing here checks that it did.
Bytes array(std::size_t n) { return head(4, n); }
Bytes map(std::size_t n) { return head(5, n); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A map of text keys to items, in the given order (repeats allowed).
Bytes entries(std::initializer_list<std::pair<std::string_view, Bytes>> kv) {
  Bytes out = map(kv.size());
  for (const auto& [k, v] : kv) out = cat({out, text(k), v});
  return out;
}

TEST(DeviceInfoCbor, AppliesEntriesInMapOrderAndSkipsWhatDoesNotFit) {
  DeviceInfoData only_basics;
  only_basics.model = "X1";
  only_basics.serial = "A1";
  only_basics.auth_model = 3;

  // Starts from a default record, so a case names only the field that should differ.
  auto with = [](auto change) {
    DeviceInfoData d;
    change(d);
    return d;
  };
  struct Case {
    const char* name;
    Bytes cbor;
    DeviceInfoData expected;
  };
  // The last three of the repeated-key cases differ on purpose: a wrong type leaves the earlier
  // value, while an unsigned generation of 300 takes effect and puts the earlier 3 back to the
  // default.
  const Case cases[] = {
      {"model, serial and generation only",
       entries({{"model", text("X1")}, {"serial", text("A1")}, {"auth_model", uint(3)}}), only_basics},
      {"every field",
       entries({{"model", text("M")},
                {"hw_rev", text("B")},
                {"fw_ver", text("3.1.0")},
                {"serial", text("S")},
                {"prov_id", bytes({0x0A, 0xFF})},
                {"region", text("eu")},
                {"caps", uint(18446744073709551615ull)},
                {"auth_model", uint(255)}}),
       {"M", "B", "3.1.0", "S", "0aff", "eu", 18446744073709551615ull, 255}},
      {"generation above 255", entries({{"auth_model", uint(300)}}), {}},
      {"negative generation", entries({{"auth_model", nint(-1)}}), {}},
      {"generation as text", entries({{"auth_model", text("3")}}), {}},
      {"prov_id as text", entries({{"prov_id", text("0aff")}}), {}},
      {"negative caps", entries({{"caps", nint(-5)}}), {}},
      {"keys are case-sensitive", entries({{"Model", text("X1")}, {"SERIAL", text("A1")}}), {}},
      {"a later entry of the right type wins",
       entries({{"model", text("A")}, {"model", text("B")}}), with([](auto& d) { d.model = "B"; })},
      {"a later entry of the wrong type is skipped",
       entries({{"model", text("A")}, {"model", uint(5)}}), with([](auto& d) { d.model = "A"; })},
      {"a later out-of-range generation still applies",
       entries({{"auth_model", uint(3)}, {"auth_model", uint(300)}}), {}},
      {"non-text values of other keys are walked over",
       entries({{"extra", cat({array(2), uint(1), text("serial")})}, {"serial", text("S")}}),
       with([](auto& d) { d.serial = "S"; })},
      // A nested map's keys are not the record's.
      {"nested maps do not reach the record",
       entries({{"region", entries({{"serial", text("inner")}, {"auth_model", uint(3)}})}}), {}},
      {"bytes after the record are ignored",
       cat({entries({{"serial", text("S")}}), {0xFF, 0x00, 0x13}}), with([](auto& d) { d.serial = "S"; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_device_info_cbor(c.cbor);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(DeviceInfoCbor, RefusesWhatIsNotOneMap) {
  EXPECT_EQ(parse_device_info_cbor(cat({array(2), text("model"), text("X1")})),
            fail("DeviceInfo: expected CBOR map"));
  EXPECT_EQ(parse_device_info_cbor(text("model")), fail("DeviceInfo: expected CBOR map"));

  // Three ways to run out of input: nothing at all, a map that announces two pairs but holds one,
  // and a text of length 5 with two characters.
  for (const Bytes& broken : {Bytes{}, cat({map(2), text("model"), text("X1")}), Bytes{0x65, 'm', 'o'}}) {
    auto parsed = parse_device_info_cbor(broken);
    ASSERT_FALSE(parsed);
    EXPECT_THAT(parsed.error(), StartsWith("DeviceInfo CBOR decode: "));
    // The prefix alone is not enough; some reason from the decoder must follow it.
    EXPECT_GT(parsed.error().size(), std::string("DeviceInfo CBOR decode: ").size());
  }
}

TEST(AuthModelRefusal, OnlyTheSupportedGenerationPasses) {
  const std::string firmware =
      "FIRMWARE_UPDATE_REQUIRED: This device is running older firmware that this version of the app can no "
      "longer pair with. Update the device firmware, then try again.";
  auto app = [](int n) {
    return "APP_UPDATE_REQUIRED: This device needs a newer version of Zelvo Control Voduro (it speaks pairing "
           "generation " +
           std::to_string(n) + "; this app supports up to 3). Update the app, then try again.";
  };
  // Covers both neighbours of the supported 3 and both ends of the uint8_t range.
  const std::pair<std::uint8_t, std::optional<std::string>> cases[] = {
      {0, firmware}, {1, firmware}, {2, firmware}, {3, std::nullopt}, {4, app(4)}, {255, app(255)},
  };
  for (const auto& [n, expected] : cases) {
    // Without the cast the trace would show the uint8_t as a character.
    SCOPED_TRACE(int(n));
    EXPECT_EQ(auth_model_refusal(n), expected);
  }
}

}  // namespace
}  // namespace zelvo::adoption::ble
