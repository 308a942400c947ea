// The device command wrappers as the page calls them, through the dispatcher,
// against the simulated secure and legacy controllers: the texts they build,
// their argument checks and when they push "ble://snapshot".

#include <gtest/gtest.h>

#include <chrono>

#include "adoption/framing/tags.hpp"
#include "devsim/legacy_controller.hpp"
#include "lib/dispatch_test_support.hpp"
#include "link_fixture.hpp"

namespace zelvo::device_service::test {
namespace {

using lib::test::answer_of;
using lib::test::Json;

constexpr const char* kSnapshotEvent = "ble://snapshot";

class WrapperTest : public LinkTest {
 protected:
  // The secure controller, not linked yet: the first send connects and unlocks it.
  void SetUp() override {
    LinkTest::SetUp();
    add_secure();
    service = std::make_shared<DeviceService>(start());
    service->set_app_handle(shell.handle());
    shell.state().manage(service);
  }

  std::size_t pushed() const { return shell.events_named(kSnapshotEvent).size(); }

  // The op and body of the last request the controller accepted.
  std::pair<std::uint8_t, std::string> last_request() const {
    auto frames = controller->received();
    if (frames.empty()) return {0, "<none>"};
    const auto* body = frames.back().find(adoption::framing::tags::kJson);
    return {frames.back().op, body ? std::string(body->value.begin(), body->value.end()) : "<no body>"};
  }

  std::shared_ptr<DeviceService> service;
  zelvo::testing::HeadlessShell shell;
};

TEST_F(WrapperTest, HardwareTokens) {
  const std::string refusal = "Invalid hardware token: must be 8\u2013128 printable ASCII characters (no spaces).";
  struct Case {
    std::string what;
    std::string token;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"7 bytes", std::string(7, 'a'), false},
      {"129 bytes", std::string(129, '~'), false},
      {"a space", "abcd efgh", false},
      {"a tab", "abcd\tefgh", false},
      {"a non-ASCII letter", "abcd\u00e9fgh", false},
      {"a leading space (not trimmed)", " abcdefgh", false},
      {"8 bytes", "!bcdefg~", true},
      {"128 bytes", std::string(128, 'Z'), true},
  };
  // Refusals first: nothing linked, so any event or write would be the wrapper's.
  for (const auto& c : cases) {
    if (c.accepted) continue;
    EXPECT_EQ(answer_of(shell, "ble_set_hardware_token", Json{{"deviceId", kId}, {"token", c.token}}), fail(refusal))
        << c.what;
  }
  EXPECT_EQ(pushed(), 0u);
  EXPECT_TRUE(bent->writes().empty());

  for (const auto& c : cases) {
    if (!c.accepted) continue;
    auto answer = answer_of(shell, "ble_set_hardware_token", Json{{"deviceId", kId}, {"token", c.token}});
    ASSERT_TRUE(answer) << c.what << ": " << answer.error();
    EXPECT_EQ(controller->state().hardware_token, c.token) << c.what;
    EXPECT_TRUE(controller->received().back().sealed) << c.what;
  }
  EXPECT_GE(pushed(), 2u);

  // The JSON writer escapes what the token may hold.
  const std::string quoted = R"(ab"cd\ef)";
  ASSERT_TRUE(answer_of(shell, "ble_set_hardware_token", Json{{"deviceId", kId}, {"token", quoted}}));
  EXPECT_EQ(last_request(), std::make_pair(std::uint8_t{0x75}, std::string(R"({"token":"ab\"cd\\ef"})")));
  EXPECT_EQ(controller->state().hardware_token, quoted);
}

TEST_F(WrapperTest, LanKeys) {
  const std::string key = "q0gUP2lUjWmj4H7WqDt8ZZn0Vby0nSzWbsbZ6PVwVbQ=";
  // Refused before anything is sent: no event.
  EXPECT_EQ(answer_of(shell, "ble_provision_lan_key", Json{{"deviceId", kId}, {"keyB64", ""}}),
            fail("Invalid LAN key: decoded to 0 bytes, expected exactly 32."));
  EXPECT_EQ(answer_of(shell, "ble_provision_lan_key", Json{{"deviceId", kId}, {"keyB64", "not base64!"}}),
            fail("Invalid LAN key: not valid base64."));
  EXPECT_EQ(answer_of(shell, "ble_provision_lan_key", Json{{"deviceId", kId}, {"keyB64", key.substr(4)}}),
            fail("Invalid LAN key: decoded to 29 bytes, expected exactly 32."));
  // A send that fails is passed on, and pushes nothing either.
  auto lost = answer_of(shell, "ble_provision_lan_key", Json{{"deviceId", "nope"}, {"keyB64", key}});
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().starts_with("the link is down: SET_LAN_KEY was not sent: device nope is not on the BLE "
                                       "adapter."))
      << lost.error();
  EXPECT_EQ(pushed(), 0u);
  EXPECT_TRUE(bent->writes().empty());

  // The send made the connection itself (no connect command ran), so the
  // session may not show it connected; the device took the key all the same,
  // and the page hears it was delivered.
  auto delivered = answer_of(shell, "ble_provision_lan_key", Json{{"deviceId", kId}, {"keyB64", key}});
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ(*delivered, Json(key));
  EXPECT_EQ(controller->state().lan_key, key);
  EXPECT_GE(pushed(), 1u);

  // Padded: the device gets, and the page hears, the trimmed key.
  ASSERT_TRUE(run(rt, service->connect_ble_device(kId)));
  const std::string other = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  auto padded = answer_of(shell, "ble_provision_lan_key", Json{{"deviceId", kId}, {"keyB64", " \t" + other + "\n"}});
  ASSERT_TRUE(padded) << padded.error();
  EXPECT_EQ(*padded, Json(other));
  EXPECT_EQ(controller->state().lan_key, other);
  EXPECT_EQ(last_request().second, R"({"key":")" + other + R"("})");
  EXPECT_TRUE(controller->received().back().sealed);
  EXPECT_EQ(logs.count_containing(key), 0u);
  EXPECT_EQ(logs.count_containing(other), 0u);
  const auto after_first = pushed();

  // Absent or null: a new key each time, the one the device got.
  std::vector<std::string> drawn;
  for (const auto& args : {Json{{"deviceId", kId}}, Json{{"deviceId", kId}, {"keyB64", nullptr}}}) {
    auto answer = answer_of(shell, "ble_provision_lan_key", args);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(answer->is_string());
    drawn.push_back(answer->get<std::string>());
    EXPECT_EQ(drawn.back().size(), 44u);
    EXPECT_EQ(controller->state().lan_key, drawn.back());
  }
  EXPECT_NE(drawn[0], drawn[1]);
  EXPECT_NE(drawn[0], key);
  EXPECT_GE(pushed(), after_first + 2);
}

TEST_F(WrapperTest, FixedAndBuiltTexts) {
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    std::string command;
    Json args;
    std::uint8_t op;
    std::optional<std::string> body;  // none: checked below
  };
  const std::vector<Case> cases = {
      {"read_ble_system", Json{{"deviceId", kId}}, 0x09, "<no body>"},
      {"ble_iot_clear_credentials", Json{{"deviceId", kId}}, 0x13, "<no body>"},
      {"ble_ota_begin_url",
       Json{{"deviceId", kId},
            {"url", "https://fw.example/brava.bin"},
            {"variant", "zelvo-v2-esp32s3-secure"},
            {"sha256", "9f86d0"},
            {"size", 0}},
       0x70,
       R"({"sha256":"9f86d0","size":0,"url":"https://fw.example/brava.bin","variant":"zelvo-v2-esp32s3-secure"})"},
      {"ble_iot_start_provisioning", Json{{"deviceId", kId}}, 0x71, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto events = pushed();
    auto answer = answer_of(shell, c.command, c.args);
    ASSERT_TRUE(answer) << c.command << ": " << answer.error();
    EXPECT_TRUE(answer->contains("discoveredDevices")) << c.command;
    EXPECT_GT(pushed(), events) << c.command;
    const auto [op, body] = last_request();
    EXPECT_EQ(op, c.op) << c.command;
    if (c.body) {
      EXPECT_EQ(body, *c.body) << c.command;
    }
  }
  const auto after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto ts = controller->state().iot_provisioning_ts;
  ASSERT_TRUE(ts);
  EXPECT_GE(static_cast<long long>(*ts), before);
  EXPECT_LE(static_cast<long long>(*ts), after);
  EXPECT_EQ(last_request().second, R"({"ts":)" + std::to_string(*ts) + "}");

  // A size the bridge cannot take never reaches the body.
  const auto events = pushed();
  EXPECT_FALSE(answer_of(shell, "ble_ota_begin_url",
                         Json{{"deviceId", kId}, {"url", "u"}, {"variant", "v"}, {"sha256", "s"}, {"size", -1}}));
  EXPECT_EQ(pushed(), events);
}

TEST_F(WrapperTest, AFailedSendStillPushesTheSnapshot) {
  // Refused by routing on a controller that only speaks the legacy protocol.
  sim->add_peripheral("leg-1", std::make_shared<devsim::LegacyController>());
  radio_sees_everything();
  struct Case {
    std::string command;
    Json args;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"read_ble_system", Json{{"deviceId", "nope"}},
       "the link is down: GET_SYSTEM was not sent: device nope is not on the BLE adapter."},
      {"ble_set_hardware_token", Json{{"deviceId", "leg-1"}, {"token", "abcdefgh"}},
       "refused: SET_HARDWARE_TOKEN requires the secure (v1) connection \u2014 device leg-1 does not expose it."},
  };
  for (const auto& c : cases) {
    const auto events = pushed();
    auto answer = answer_of(shell, c.command, c.args);
    ASSERT_FALSE(answer) << c.command;
    EXPECT_TRUE(answer.error().starts_with(c.error_start)) << answer.error();
    ASSERT_GT(pushed(), events) << c.command;
    // A fresh snapshot, taken after the send.
    EXPECT_EQ(shell.events_named(kSnapshotEvent).back().payload, models::to_json(state_of(*service))) << c.command;
  }
}

}  // namespace
}  // namespace zelvo::device_service::test
