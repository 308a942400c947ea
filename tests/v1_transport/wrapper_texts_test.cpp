/*
 * Pins the command texts that wrapper functions build around a JSON argument, along with the
 * refusals for a hardware token or LAN key that doesn't qualify. Values are quoted as JSON
 * strings, so quotes and backslashes typed into them are escaped.
 */
#include "v1_transport/wrapper_texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/lan_key.hpp"

namespace zelvo::v1_transport {
namespace {

using namespace std::chrono_literals;

TEST(IotStartProvisioning, WholeSecondsNeverNegative) {
  const std::chrono::system_clock::time_point epoch{};
  // The fraction is cut, not rounded, so 999 ms don't move the second on. A time before the epoch
  // becomes 0.
  EXPECT_EQ(iot_start_provisioning_command(epoch + 1'700'000'000s + 999ms),
            R"(START_IOT_PROVISIONING:{"ts":1700000000})");
  EXPECT_EQ(iot_start_provisioning_command(epoch), R"(START_IOT_PROVISIONING:{"ts":0})");
  EXPECT_EQ(iot_start_provisioning_command(epoch - 5s), R"(START_IOT_PROVISIONING:{"ts":0})");
}

TEST(HardwareTokenCommand, LengthAndCharacterBounds) {
  const std::string refusal =
      "Invalid hardware token: must be 8–128 printable ASCII characters (no spaces).";
  struct Case {
    std::string token;
    bool accepted;
  };
  // Both bounds are inclusive, 8 and 128. Quotes and backslashes are printable ASCII and so
  // accepted; they grow when escaped, but the bounds apply to the token as given.
  const std::vector<Case> cases{
      {std::string(7, 'a'), false},
      {std::string(8, 'a'), true},
      {std::string(128, '~'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"abcd efgh", false},
      {"abcd\tefgh", false},
      {"abcd\u00E9fgh", false},
      {" abcdefgh", false},  // taken as given, not trimmed
      {"!#$%&'()*+,-./:;<=>?@[]^_`{|}", true},
  };
  for (const Case& c : cases) {
    const auto text = hardware_token_command(c.token);
    EXPECT_EQ(text.has_value(), c.accepted) << c.token;
    if (!text) {
      EXPECT_EQ(text.error(), refusal);
    }
  }
  EXPECT_EQ(hardware_token_command("ab\"cd\\efgh").value(),
            R"(SET_HARDWARE_TOKEN:{"token":"ab\"cd\\efgh"})");
}

TEST(LanKeyCommand, NormalisedKeyInTheText) {
  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  // The normaliser is passed in as a function. Both the returned key and the command text hold its
  // result, so the blank and newline typed around the key appear in neither.
  const auto padded = lan_key_command("  " + key + "\n", &lib::normalize_lan_key);
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->key, key);
  EXPECT_EQ(padded->text, "SET_LAN_KEY:{\"key\":\"" + key + "\"}");

  // Absent (or null at the bridge): a fresh key each time.
  const auto first = lan_key_command(std::nullopt, &lib::normalize_lan_key);
  const auto second = lan_key_command(std::nullopt, &lib::normalize_lan_key);
  ASSERT_TRUE(first && second);
  // 32 bytes in padded base64 take 44 characters.
  EXPECT_EQ(first->key.size(), 44u);
  EXPECT_NE(first->key, second->key);
  EXPECT_EQ(first->text, "SET_LAN_KEY:{\"key\":\"" + first->key + "\"}");

  // An empty string isn't the same as an absent key: it is decoded, found too short and refused,
  // with no fresh key made.
  EXPECT_EQ(lan_key_command("", &lib::normalize_lan_key).error(),
            "Invalid LAN key: decoded to 0 bytes, expected exactly 32.");
  EXPECT_EQ(lan_key_command("not base64!", &lib::normalize_lan_key).error(),
            "Invalid LAN key: not valid base64.");
}

// Members come in alphabetical order, not in the order of the parameters. Empty strings pass
// through, and the largest unsigned 64-bit size is written in full.
TEST(OtaBeginUrlCommand, SortedMembersValuesUnchecked) {
  EXPECT_EQ(
      ota_begin_url_command("https://fw.example/a.bin?x=\"1\"", "zelvo-lumo-mp3", "ab12", 0),
      R"(OTA_BEGIN_URL:{"sha256":"ab12","size":0,"url":"https://fw.example/a.bin?x=\"1\"","variant":"zelvo-lumo-mp3"})");
  EXPECT_EQ(ota_begin_url_command("", "", "", 18446744073709551615ull),
            R"(OTA_BEGIN_URL:{"sha256":"","size":18446744073709551615,"url":"","variant":""})");
}

}  // namespace
}  // namespace zelvo::v1_transport
