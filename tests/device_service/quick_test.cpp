// Quick commands against the simulated controllers: the legacy text write, the
// secure request frame, their limits, and secrets.

#include "device_service/quick.hpp"

#include <gtest/gtest.h>

// Fault records are written with designated initializers naming only the fault
// a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "adoption/framing/tags.hpp"
#include "device_service/rejections.hpp"
#include "device_service/secure_write.hpp"
#include "devsim/legacy_controller.hpp"
#include "lib/dispatch_test_support.hpp"
#include "link_fixture.hpp"
#include "platform/runtime/timeout.hpp"

namespace zelvo::device_service::test {
namespace {

using namespace std::chrono_literals;
namespace sg = devsim::secure_gatt;
namespace lg = devsim::legacy_gatt;
using platform::log::Stream;

Limits quick_limits() {
  auto limits = short_limits();
  limits.quick_write = 150ms;
  return limits;
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The secure service with only its Command characteristic.
ble::Service secure_command_only() {
  const ble::Uuid s(sg::service);
  return {s, {{std::string(sg::command), s, ble::property::write}}};
}

class QuickTest : public LinkTest {
 protected:
  // Whether the write went; what it answers is looked at where it matters.
  Status quick(const DeviceService& s, std::string text, std::string id = kId) {
    auto sent = run(rt, send_ble_command_quick(s, std::move(id), std::move(text)));
    if (!sent) return fail(sent.error());
    return Status{};
  }

  // The secure controller, connected and unlocked through the service.
  DeviceService connected_secure(devsim::SecureControllerOptions options = {}, Limits limits = quick_limits()) {
    add_secure(options);
    auto s = start(limits);
    EXPECT_TRUE(run(rt, s.connect_ble_device(kId)));
    EXPECT_TRUE(state(s, [](const BleServiceState& st) { return st.v3_channels.contains(kId); }));
    return s;
  }

  // The body of the last request the controller accepted.
  std::optional<std::string> last_body() const {
    auto frames = controller->received();
    if (frames.empty()) return std::nullopt;
    const auto* body = frames.back().find(adoption::framing::tags::kJson);
    return body ? std::optional<std::string>(text_of(body->value)) : std::nullopt;
  }
};

TEST_F(QuickTest, RefusalsBeforeAnythingIsWritten) {
  // Blank text is refused before the adapter is asked (there is none here).
  auto none = DeviceService::create(no_adapter_central(), std::nullopt, quick_limits());
  EXPECT_EQ(quick(none, " \t\n "), fail(rejection(kRefused, "Quick BLE command was empty.")));
  EXPECT_EQ(quick(none, "OUTPUT_ON:1"), fail(rejection(kLinkDown, "No system BLE adapter available for quick command.")));

  add_secure();
  auto s = start(quick_limits());
  // Never connected: the peripheral has no discovered characteristics.
  EXPECT_EQ(quick(s, "OUTPUT_ON:1"),
            fail(rejection(kRefused, "Quick BLE: device sec-1 is missing the Zelvo command characteristic.")));
  ASSERT_TRUE(run(rt, s.connect_ble_device(kId)));

  struct Case {
    std::string id;
    std::string text;
    std::string error;
  };
  const std::string missing = rejection(kRefused, "Quick BLE: device sec-1 is missing the Zelvo command characteristic.");
  const std::vector<Case> cases = {
      {"SEC-1", "OUTPUT_ON:1", rejection(kLinkDown, "Quick BLE: device SEC-1 not found on adapter.")},
      {" sec-1", "OUTPUT_ON:1", rejection(kLinkDown, "Quick BLE: device  sec-1 not found on adapter.")},
      // The secure way takes the name exactly as typed.
      {kId, "output_on:3", missing},
      {kId, "OUTPUT_ON :3", missing},
      {kId, "NOT_A_COMMAND:3", missing},
  };
  const auto written = bent->writes().size();
  for (const auto& c : cases) EXPECT_EQ(quick(s, c.text, c.id), fail(c.error)) << c.text;
  EXPECT_EQ(bent->writes().size(), written);

  radio->set({.peripherals = "adapter went away"});
  EXPECT_EQ(quick(s, "OUTPUT_ON:1"), fail(rejection(kLinkDown, "Quick BLE: unable to enumerate peripherals: adapter went away")));
}

TEST_F(QuickTest, SecureRequestBodies) {
  auto s = connected_secure();
  struct Case {
    std::string text;
    std::uint8_t op;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {
      {"OUTPUT_ON:3", 0x3b, R"({"output":3})"},
      {"OUTPUT_ON:output3", 0x3b, R"({"output":3})"},
      {"OUTPUT_ON:output-3", 0x3b, R"({"output":3})"},
      {"  OUTPUT_OFF  ", 0x3c, R"({"output":1})"},
      {"OUTPUT_PWM:2:1000", 0x5a, R"({"output":2,"freq_hz":1000})"},
      {"OUTPUT_PWM:2", 0x5a, R"({"output":2,"freq_hz":1})"},
      {"OUTPUT_PULSE:2", 0x3d, R"({"output":2,"duration_ms":500})"},
      {"OUTPUT_PULSE:2 :300", 0x3d, R"({"output":1,"duration_ms":300})"},
      // No format-word handling on the quick path.
      {R"(SET_NAME:json:{"a":1})", 0x0e, R"(json:{"a":1})"},
  };
  for (const auto& c : cases) {
    const auto before = controller->received().size();
    ASSERT_EQ(quick(s, c.text), Status{}) << c.text;
    ASSERT_EQ(controller->received().size(), before + 1) << c.text;
    const auto frame = controller->received().back();
    EXPECT_TRUE(frame.sealed) << c.text;
    EXPECT_EQ(frame.op, c.op) << c.text;
    EXPECT_EQ(last_body(), c.body) << c.text;
  }
  EXPECT_TRUE(controller->state().outputs.at(3));
  EXPECT_EQ(controller->state().pwm_hz.at(2), 1u);
  // Frame: version, opcode, then the 0x80 record (3 + 12 bytes); sealed: counter and tag around it.
  EXPECT_TRUE(logs.has(Stream::out, "[v3-tx] sec-1 OUTPUT_ON:3: quick sealed 17 B -> 37 B"));
}

TEST_F(QuickTest, WithoutAChannelTheFrameGoesInTheClearOnlyToAControllerNotEnrolledHere) {
  // Enrolled with this computer, its channel gone (the link dropped, or is
  // coming back): the frame would be dropped by the controller, so it is not
  // sent, and the caller hears why.
  add_secure({.open_data_plane = true});
  auto enrolled = start(quick_limits());
  connect_and_discover(kId);  // linked, but never unlocked by the service
  EXPECT_EQ(quick(enrolled, "OUTPUT_OFF:4"),
            fail(rejection(kNoSecureSession, "OUTPUT_OFF:4 was not sent: the secure session with device sec-1 ended before it could be sealed, so "
                 "the device is not connected securely. Reconnect it over Bluetooth, then try again.")));
  EXPECT_TRUE(writes_on(sg::command).empty());
}

TEST_F(QuickTest, WithoutAChannelTheFrameGoesInTheClear) {
  add_secure({.open_data_plane = true}, /*store=*/false);
  auto s = start(quick_limits());
  connect_and_discover(kId);  // linked, but never unlocked by the service

  ASSERT_EQ(quick(s, "OUTPUT_ON:4"), Status{});
  auto written = writes_on(sg::command);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0],
            (Bytes{0x01, 0x3b, 0x80, 0x00, 0x0c, '{', '"', 'o', 'u', 't', 'p', 'u', 't', '"', ':', '4', '}'}));
  EXPECT_TRUE(logs.has(Stream::out, "[v3-tx] sec-1 OUTPUT_ON:4: NO CHANNEL \u2014 quick write 17 B in the clear"));
}

TEST_F(QuickTest, SecretsNeverTravelInTheClearToAnEnrolledDevice) {
  const std::string key = "q0gUP2lUjWmj4H7WqDt8ZZn0Vby0nSzWbsbZ6PVwVbQ=";
  const std::string lan_key = R"(SET_LAN_KEY:{"key":")" + key + R"("})";

  // Enrolled, but no channel on this link: refused, nothing written.
  add_secure({.open_data_plane = true});
  auto s = start(quick_limits());
  connect_and_discover(kId);
  auto refused = quick(s, lan_key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "refused: SET_LAN_KEY was not sent: it carries a secret and device sec-1 has no secure channel open, so it is not "
            "connected securely and the secret would travel in the clear. Reconnect it over Bluetooth, then try "
            "again.");
  EXPECT_TRUE(writes_on(sg::command).empty());

  // With the channel the secret goes sealed.
  ASSERT_TRUE(run(rt, s.connect_ble_device(kId)));
  ASSERT_EQ(quick(s, lan_key), Status{});
  EXPECT_TRUE(controller->received().back().sealed);
  EXPECT_EQ(controller->state().lan_key, key);

  // Too long to seal: the failure text hides the secret.
  const std::string password(260, 'p');
  auto too_long = quick(s, R"(SET_WIFI:{"ssid":"attic","password":")" + password + R"("})");
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().starts_with("Quick BLE: could not seal <redacted>: frame is ")) << too_long.error();
  EXPECT_EQ(logs.count_containing(key), 0u);
  EXPECT_EQ(logs.count_containing(password), 0u);
  EXPECT_EQ(too_long.error().find(password), std::string::npos);
}

TEST_F(QuickTest, ADeviceWithoutAStoredKeyTakesSecretsInTheClear) {
  const std::string key = "q0gUP2lUjWmj4H7WqDt8ZZn0Vby0nSzWbsbZ6PVwVbQ=";
  add_secure({.open_data_plane = true}, /*store=*/false);
  auto s = start(quick_limits());
  connect_and_discover(kId);
  ASSERT_EQ(quick(s, R"(SET_LAN_KEY:{"key":")" + key + R"("})"), Status{});
  ASSERT_EQ(writes_on(sg::command).size(), 1u);
  EXPECT_NE(text_of(writes_on(sg::command)[0]).find(key), std::string::npos);
  // The log line hides the key all the same.
  EXPECT_TRUE(logs.has(Stream::out, "[v3-tx] sec-1 <redacted>: NO CHANNEL \u2014 quick write 59 B in the clear"));
  EXPECT_EQ(logs.count_containing(key), 0u);
}

TEST_F(QuickTest, TheLegacyCharacteristicWinsAndGetsTheTrimmedText) {
  // Both command characteristics: the legacy one takes even a name with an opcode.
  auto both = std::make_shared<BentController>(std::make_shared<AdvertisingDevice>(
      named("ZELVO-BOTH"), std::vector<ble::Service>{legacy_service(), secure_command_only()}));
  sim->add_peripheral("both-1", both);
  auto legacy = std::make_shared<devsim::LegacyController>();
  sim->add_peripheral("leg-1", legacy);
  radio_sees_everything();
  connect_and_discover("both-1");
  connect_and_discover("leg-1");
  auto s = start(quick_limits());

  ASSERT_EQ(quick(s, "  OUTPUT_ON:3 ", "both-1"), Status{});
  ASSERT_EQ(both->writes().size(), 1u);
  EXPECT_EQ(both->writes()[0].uuid, lg::command);
  EXPECT_EQ(text_of(both->writes()[0].value), "OUTPUT_ON:3");

  ASSERT_EQ(quick(s, "\tOUTPUT_PWM:2:1000\n", "leg-1"), Status{});
  EXPECT_EQ(legacy->commands(), std::vector<std::string>{"OUTPUT_PWM:2:1000"});

  // A legacy-only controller has no sealed way: its WiFi settings go as they
  // always have. One that also offers the secure service and cannot be told
  // apart from an enrolled one does not get them in the clear.
  ASSERT_EQ(quick(s, "SET_WIFI:attic:secret", "leg-1"), Status{});
  auto refused = quick(s, "SET_WIFI:attic:secret", "both-1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("refused: SET_WIFI was not sent: it carries a secret")) << refused.error();
  EXPECT_EQ(both->writes().size(), 1u);
}

TEST_F(QuickTest, LegacyWritesAreBounded) {
  auto acknowledging = std::make_shared<devsim::LegacyController>(
      devsim::LegacyControllerOptions{.command_properties = ble::property::write});
  auto fast = std::make_shared<devsim::LegacyController>();  // offers write without response
  auto slow_ack = sim->add_peripheral("leg-ack", acknowledging);
  auto slow_fast = sim->add_peripheral("leg-fast", fast);
  radio_sees_everything();
  connect_and_discover("leg-ack");
  connect_and_discover("leg-fast");
  auto s = start(quick_limits());

  // The response to a write with response arrives long after the limit.
  slow_ack->set_faults({.write_response_delay = 5s});
  slow_fast->set_faults({.write_response_delay = 5s});
  const auto start_time = platform::runtime::testing::Clock::now();
  EXPECT_EQ(quick(s, "OUTPUT_ON:1", "leg-ack"), fail(rejection(kTimedOut, "Quick BLE write timed out after 0s.")));
  EXPECT_LT(platform::runtime::testing::ms_since(start_time), 2000);
  // Without response nothing is waited for.
  EXPECT_EQ(quick(s, "OUTPUT_ON:1", "leg-fast"), Status{});

  slow_ack->set_faults({.write_error = "ATT error 0x03"});
  EXPECT_EQ(quick(s, "OUTPUT_ON:1", "leg-ack"), fail(rejection(kLinkDown, "Quick BLE write failed: ATT error 0x03")));
}

TEST_F(QuickTest, TheSecureWriteTakesTheOrderingLockAndIsBounded) {
  auto s = connected_secure();
  auto ordering = secure_write_lock(s, kId);
  ASSERT_TRUE(ordering);
  const auto before = writes_on(sg::command).size();

  // Another frame holds the device's ordering: the quick write gives up
  // without sealing (so it takes no counter) and without writing.
  auto held = run(rt, (*ordering)->lock());
  EXPECT_EQ(quick(s, "OUTPUT_ON:1"), fail(rejection(kTimedOut, "Quick BLE v1 write timed out after 0s.")));
  EXPECT_EQ(writes_on(sg::command).size(), before);
  held.unlock();
  ASSERT_EQ(quick(s, "OUTPUT_ON:1"), Status{});

  // A write the stack never finishes gives the ordering back at the limit.
  control->set_faults({.write_response_delay = 5s});
  EXPECT_EQ(quick(s, "OUTPUT_ON:2"), fail(rejection(kTimedOut, "Quick BLE v1 write timed out after 0s.")));
  control->set_faults({});
  auto again = run(rt, [o = *ordering]() -> asio::awaitable<bool> {
    auto r = co_await platform::runtime::with_timeout(o->lock(), 100ms);
    co_return r.has_value();
  }());
  EXPECT_TRUE(again);

  control->set_faults({.write_error = "ATT error 0x0e"});
  EXPECT_EQ(quick(s, "OUTPUT_ON:2"), fail(rejection(kLinkDown, "Quick BLE v1 write failed: ATT error 0x0e")));
}

TEST_F(QuickTest, AWriteWaitsForTheLinkBeingSetUpAndGoesSealed) {
  auto limits = quick_limits();
  limits.quick_write = 1500ms;
  auto s = connected_secure({}, limits);
  auto preparing = s.link_preparation_lock(kId);
  ASSERT_TRUE(preparing);
  const auto before = controller->received().size();

  // A reconnect holds the preparation until its secure session has started: a
  // write that came meanwhile would go in the clear, so it waits, and gives up
  // at its limit without writing.
  auto held = run(rt, (*preparing)->lock());
  EXPECT_EQ(quick(s, "OUTPUT_OFF:1"),
            fail(rejection(kLinkBeingSetUp, "Quick BLE write timed out after 1s: the device's link was still being set up.")));
  EXPECT_EQ(controller->received().size(), before);

  // Within the limit, it goes once the preparation has ended, sealed.
  auto waiting = rt.spawn_future(send_ble_command_quick(s, kId, "OUTPUT_OFF:1"));
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(controller->received().size(), before);
  held.unlock();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  ASSERT_TRUE(eventually([&] { return controller->received().size() == before + 1; }));
  EXPECT_TRUE(controller->received().back().sealed);
  EXPECT_FALSE(logs.has(Stream::out, "[v3-tx] sec-1 OUTPUT_OFF:1: NO CHANNEL \u2014 quick write 17 B in the clear"));
}

// The answer is the write's number and word, ended as handed over; nothing
// else of the state moves.
TEST_F(QuickTest, TheCommandAnswersItsNumberAndEndsWhenHandedOver) {
  auto s = connected_secure();
  zelvo::testing::HeadlessShell shell;
  s.set_app_handle(shell.handle());
  shell.state().manage(std::make_shared<DeviceService>(s));
  const auto before = state_of(s);

  auto answer = lib::test::answer_of(shell, "send_ble_command_quick",
                                     lib::test::Json{{"deviceId", kId}, {"commandText", "OUTPUT_ON:5"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->at("command"), "OUTPUT_ON");
  const std::uint64_t seq = answer->at("seq").get<std::uint64_t>();
  EXPECT_GT(seq, 0u);
  EXPECT_EQ(lib::test::answer_of(shell, "send_ble_command_quick",
                                 lib::test::Json{{"deviceId", "nope"}, {"commandText", "OUTPUT_ON:5"}}),
            fail(rejection(kLinkDown, "Quick BLE: device nope not found on adapter.")));
  EXPECT_TRUE(controller->state().outputs.at(5));
  EXPECT_TRUE(shell.events_named("ble://snapshot").empty());
  auto after = state_of(s);
  const auto& ended = session_in(after, kId)->last_end;
  EXPECT_EQ(ended, (models::CommandEnd{seq, "OUTPUT_ON", true, EndCause::sent, ""}));
  auto expected = models::to_json(before);
  auto shown = models::to_json(after);
  for (auto* json : {&expected, &shown}) {
    for (auto& device : json->at("discoveredDevices")) {
      for (const char* key : {"endCount", "lastEnd", "recentEnds"}) device.erase(key);
    }
  }
  EXPECT_EQ(shown, expected);
}

}  // namespace
}  // namespace zelvo::device_service::test
