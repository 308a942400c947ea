// The notification listener: each characteristic's handling, the Session::Start
// it sends, the events it emits, and how it ends.

#include <gtest/gtest.h>

// Fault records are written with designated initializers naming only the fault
// a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "adoption/framing/frame.hpp"
#include "device_service/link.hpp"
#include "device_service/listener.hpp"
#include "link_fixture.hpp"
#include "platform/runtime/mpsc.hpp"

namespace zelvo::adoption::channel {
// Lets a test use a channel that has run out of counters.
struct SecureChannelTestPeer {
  static void exhaust(SecureChannel& channel) { channel.tx_counter_ = kCounterLimit; }
};
}  // namespace zelvo::adoption::channel

namespace zelvo::device_service::test {
namespace {

namespace framing = adoption::framing;
namespace sg = devsim::secure_gatt;
using platform::log::Stream;
using Json = platform::shell::Json;

Bytes event_frame(std::vector<framing::Tlv> tlvs) { return framing::encode_frame(0x05, tlvs); }
Bytes be16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
Bytes text(std::string_view t) { return Bytes(t.begin(), t.end()); }

class ApplyTest : public ::testing::Test {
 protected:
  AppliedNotification apply(std::string_view uuid, Bytes value) {
    return apply_notification(state, "dev", {std::string(uuid), std::move(value)}, 4096);
  }
  BleServiceState state;
  LogCapture logs;
};

TEST_F(ApplyTest, DeviceEventsBecomeFrontEndEvents) {
  struct Case {
    std::string name;
    Bytes frame;
    std::vector<DeviceEvent> events;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"cloud up", event_frame({{0x30, be16(6)}}),
       {{"iot-event", Json{{"deviceId", "dev"}, {"event", "connected"}}}},
       R"([v1-event] dev: event_id=0x0006 payload="")"},
      {"cloud down", event_frame({{0x30, be16(7)}, {0x31, text("x")}}),
       {{"iot-event", Json{{"deviceId", "dev"}, {"event", "disconnected"}}}},
       R"([v1-event] dev: event_id=0x0007 payload="x")"},
      {"update progress", event_frame({{0x30, be16(10)}, {0x31, text("{\"pct\":40}")}}),
       {{"ota-progress", Json{{"deviceId", "dev"}, {"payload", "{\"pct\":40}"}}}},
       R"([v1-event] dev: event_id=0x000A payload="{\"pct\":40}")"},
      {"progress not UTF-8", event_frame({{0x30, be16(10)}, {0x31, Bytes{0xff, 0xfe}}}),
       {{"ota-progress", Json{{"deviceId", "dev"}, {"payload", ""}}}},
       R"([v1-event] dev: event_id=0x000A payload="")"},
      {"other id", event_frame({{0x30, be16(300)}}), {}, R"([v1-event] dev: event_id=0x012C payload="")"},
      {"short id", event_frame({{0x30, Bytes{6}}}), {}, "[v1-event] dev: missing or short event_id TLV"},
      {"undecodable", Bytes{0x01}, {}, "[v1-event] dev: decode error: TooShort"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    auto applied = apply(sg::event, c.frame);
    EXPECT_FALSE(applied.command_frame);
    EXPECT_EQ(applied.events, c.events);
    EXPECT_TRUE(logs.has(Stream::out, c.line)) << ::testing::PrintToString(logs.lines(Stream::out));
  }
}

TEST_F(ApplyTest, CommandAndSessionFramesGoToTheirRoutes) {
  const Bytes reply = framing::encode_frame(0x81, {{0x00, {0}}});
  // No route: a Command frame is discarded, still reported as one.
  EXPECT_TRUE(apply(sg::command, reply).command_frame);
  EXPECT_TRUE(logs.has(Stream::out, "[v1] Command frame from dev with no pending request (6 bytes); discarding."));

  auto [tx, rx] = platform::runtime::mpsc<Bytes>(8);
  state.v1_command_routes.emplace("dev", std::move(tx));
  EXPECT_TRUE(apply(sg::command, reply).command_frame);
  {
    // The waiting side gone: the route is dropped with the frame.
    auto dropped = std::move(rx);
  }
  EXPECT_TRUE(apply(sg::command, reply).command_frame);
  EXPECT_FALSE(state.v1_command_routes.contains("dev"));

  // A session reply with result 0 marks the session even without a route; a
  // refusal does not.
  EXPECT_FALSE(apply(sg::session, framing::encode_frame(0x81, {{0x00, {5}}})).command_frame);
  EXPECT_FALSE(state.v1_sessions_established.contains("dev"));
  auto [stx, srx] = platform::runtime::mpsc<Bytes>(8);
  state.v1_session_routes.emplace("dev", std::move(stx));
  apply(sg::session, reply);
  EXPECT_TRUE(state.v1_sessions_established.contains("dev"));
  auto& routes = state.v1_session_routes;
  EXPECT_TRUE(routes.contains("dev"));
}

// A route whose queue is full would lose a frame of the reply: it goes, and
// its registration is marked so that its exchange fails at once.
TEST_F(ApplyTest, AFullRouteIsDroppedAndItsRegistrationMarked) {
  struct Case {
    std::string name;
    std::string_view uuid;
    std::unordered_map<std::string, FrameRoute> BleServiceState::*routes;
    std::unordered_map<std::string, std::uint64_t> BleServiceState::*tokens;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"request", sg::command, &BleServiceState::v1_command_routes, &BleServiceState::v1_command_route_tokens,
       "Command frame from dev found 1024 frames still waiting to be read; the pending request fails."},
      {"Session::Start", sg::session, &BleServiceState::v1_session_routes, &BleServiceState::v1_session_route_tokens,
       "Session frame from dev found 1024 frames still waiting to be read; the pending Session::Start fails."},
  };
  const Bytes reply = framing::encode_frame(0x81, {{0x00, {0}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state = {};
    logs.clear();
    auto [tx, rx] = platform::runtime::mpsc<Bytes>(1);
    (state.*c.routes).emplace("dev", std::move(tx));
    (state.*c.tokens).emplace("dev", 7);
    apply(c.uuid, reply);
    EXPECT_TRUE((state.*c.routes).contains("dev"));
    EXPECT_TRUE(state.v1_overflowed_route_tokens.empty());

    apply(c.uuid, reply);
    EXPECT_FALSE((state.*c.routes).contains("dev"));
    EXPECT_FALSE((state.*c.tokens).contains("dev"));
    EXPECT_TRUE(state.v1_overflowed_route_tokens.contains(7));
    EXPECT_TRUE(logs.has(Stream::out, "[v1] " + c.line)) << ::testing::PrintToString(logs.lines(Stream::out));
  }
}

TEST_F(ApplyTest, LegacyAndUnknownCharacteristics) {
  state.sessions.push_back(managed_placeholder_session("dev", "Prop"));
  // A text frame on a secure characteristic with no channel held looks sealed.
  apply(sg::event, text("{\"a\":1}"));
  EXPECT_EQ(logs.count_containing("starts 0x7b, not PROTO_VER"), 1u);

  apply(std::string(gatt::legacy_status), text("  OK \r\n"));
  EXPECT_TRUE(logs.has(Stream::out, R"([notification] STATUS from dev: "OK")"));
  // A legacy controller's texts are never sealed: they are not taken for a lost channel.
  apply(std::string(gatt::legacy_data), text("{\"c\":3}"));
  EXPECT_EQ(logs.count_containing("looks SEALED"), 1u);

  // Data beginning with a MessagePack map header begins a MessagePack reply:
  // the session switches to MessagePack once, and every piece of that reply
  // is buffered, one that reads as text too.
  apply(std::string(gatt::legacy_data), Bytes{0x81, 0xa1, 0x61});
  apply(std::string(gatt::legacy_data), Bytes{0xc3});
  EXPECT_EQ(find_session(state, "dev")->protocol_format, "msgpack");
  EXPECT_EQ(logs.count_containing("switching protocol_format to msgpack"), 1u);
  EXPECT_TRUE(logs.has(Stream::out, "[notification] DATA(msgpack) from dev: 1 bytes buffered (4 total)"));
  apply(std::string(gatt::legacy_data), text(" {\"b\":2"));
  EXPECT_TRUE(logs.has(Stream::out, "[notification] DATA(msgpack) from dev: 7 bytes buffered (11 total)"));
  // Once that reply is dropped (as the next command's write drops it), a reply beginning with text is text.
  state.msgpack_buffers.erase("dev");
  apply(std::string(gatt::legacy_data), text(" {\"b\":2"));
  EXPECT_TRUE(logs.has(Stream::out, R"([notification] DATA from dev: " {\"b\":2")"));
  EXPECT_EQ(find_session(state, "dev")->protocol_format, "msgpack");

  // A WiFi config carries its password: redacted whether or not its command is marked pending yet.
  find_session(state, "dev")->protocol_format = "json";
  apply(std::string(gatt::legacy_data), text(R"({"ssid":"Home","password":"hunter2-Secret"})"));
  find_session(state, "dev")->pending_command = "GET_WIFI";
  apply(std::string(gatt::legacy_data), text(R"({"ssid":"Home","password":"hunter2-Secret"})"));
  EXPECT_EQ(logs.count_containing("[notification] DATA from dev: <redacted>"), 2u);
  EXPECT_EQ(logs.count_containing("hunter2"), 0u);

  for (auto uuid : {sg::device_mgmt, sg::auth, sg::secure_channel}) apply(uuid, Bytes{0x01, 0x02});
  EXPECT_EQ(logs.count_containing("UNKNOWN"), 0u);
  apply("6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b07", Bytes{0x01, 0x02});
  EXPECT_TRUE(logs.has(Stream::out,
                       "[notification] UNKNOWN characteristic 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b07 from dev"));
}

TEST_F(ApplyTest, FinishingAListenerClearsTheLinkAndNamesTheDevice) {
  state.sessions.push_back(managed_placeholder_session("dev", "Prop"));
  auto& s = state.sessions.back();
  s.notifications_subscribed = true;
  set_pending(state, s, 5, "GET_SYSTEM");
  s.early_ok = true;
  s.connection_state = BleConnectionState::connected;
  state.notification_listeners.emplace("dev", 1);
  state.v3_authorized.insert("dev");
  state.subscribed_device_ids.insert("dev");
  state.v1_sessions_established.insert("dev");
  state.response_buffers["dev"] = "{";
  state.msgpack_buffers["dev"] = {1};
  finish_notification_listener(state, "dev", "BLE notification stream ended.");
  EXPECT_TRUE(state.notification_listeners.empty() && state.v3_authorized.empty() &&
              state.subscribed_device_ids.empty() && state.v1_sessions_established.empty() &&
              state.response_buffers.empty());
  // A reply begun on the link that went is never continued by the next link's first reply.
  EXPECT_TRUE(state.msgpack_buffers.empty());
  EXPECT_FALSE(s.notifications_subscribed);
  EXPECT_FALSE(s.pending_command);
  EXPECT_FALSE(s.early_ok);
  EXPECT_EQ(s.connection_state, BleConnectionState::connected);
  EXPECT_EQ(state.last_event, "Notification listener for Prop stopped: BLE notification stream ended.");
  // Its answer would have come through the listener: the command ends with the reason.
  // A dropped link, not a refusal.
  const auto& ledger = command_ledger(state, "dev");
  EXPECT_EQ(ledger.end_count, 1u);
  EXPECT_EQ(ledger.recent_ends.back(), (models::CommandEnd{5, "GET_SYSTEM", false, EndCause::link, state.last_event}));
  finish_notification_listener(state, "dev", "again");
  EXPECT_EQ(ledger.end_count, 1u);
}

// --- The listener on a live link

class ListenerTest : public LinkTest {
 protected:
  DeviceService connected() {
    add_secure();
    auto s = start();
    auto connected = run(rt, s.connect_ble_device(kId));
    EXPECT_TRUE(connected) << connected.error();
    return s;
  }
  std::optional<std::uint64_t> registered(const DeviceService& s) {
    return state(s, [](const BleServiceState& st) -> std::optional<std::uint64_t> {
      auto e = st.notification_listeners.find(kId);
      return e == st.notification_listeners.end() ? std::nullopt : std::optional(e->second);
    });
  }
};

TEST_F(ListenerTest, SealedEventsAreOpenedEmittedOutsideTheLockInOrderAndReplaysDropped) {
  auto s = connected();
  ASSERT_TRUE(session_started_on_current_link(s, kId));
  // Every sealed event arrives twice: the copy's counter is stale.
  bent->set_bend([](BentController::Notification n) { return std::vector<BentController::Notification>{n, n}; });
  ASSERT_TRUE(controller->send_event(6));
  ASSERT_TRUE(controller->send_event(10, "{\"pct\":5}"));
  ASSERT_TRUE(controller->send_event(7));
  ASSERT_TRUE(eventually([&] { return app->named("iot-event").size() + app->named("ota-progress").size() >= 3; }));
  ASSERT_TRUE(eventually([&] { return logs.count_containing("dropping unsealable frame") >= 3; }));

  std::vector<std::string> order;
  for (const auto& e : app->events()) {
    if (e.name == "ble://snapshot") continue;
    order.push_back(e.name + ":" + e.payload.dump());
    EXPECT_TRUE(e.state_lock_free) << e.name;
  }
  EXPECT_EQ(order, (std::vector<std::string>{R"(iot-event:{"deviceId":"sec-1","event":"connected"})",
                                             R"(ota-progress:{"deviceId":"sec-1","payload":"{\"pct\":5}"})",
                                             R"(iot-event:{"deviceId":"sec-1","event":"disconnected"})"}));
  EXPECT_EQ(logs.count_containing("[v3-frame] sec-1 idx=0x05"), 3u);
}

TEST_F(ListenerTest, AStreamEndOnTheCurrentLinkFinishesTheListener) {
  if (over_bluez()) GTEST_SKIP() << "BlueZ ends notifications only with the link";
  auto s = connected();
  // A running listener is not started twice.
  auto second = spawn_notification_listener_if_needed(s, peripheral(s), kId, std::nullopt, rt.executor());
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  control->end_streams();
  ASSERT_TRUE(eventually([&] { return !registered(s); }));
  EXPECT_EQ(state_of(s).last_event, "Notification listener for ZELVO-SECURE stopped: BLE notification stream ended.");
  EXPECT_FALSE(state(s, [](const BleServiceState& st) { return st.v3_channels.contains(kId); }));
  EXPECT_FALSE(session_started_on_current_link(s, kId));
  EXPECT_FALSE(session_in(state_of(s), kId) && session_in(state_of(s), kId)->notifications_subscribed);
}

TEST_F(ListenerTest, AnOlderListenerEndsQuietlyAndLeavesTheNewerOnesMarks) {
  auto s = connected();
  const auto first = registered(s);
  ASSERT_TRUE(first);
  auto again = run(rt, s.connect_ble_device(kId));
  ASSERT_TRUE(again) << again.error();
  const auto second = registered(s);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first + 1);
  // The old listener notices within its idle tick and goes without touching
  // the new link's registration, session mark or last event.
  std::this_thread::sleep_for(short_limits().listener_idle * 4);
  EXPECT_EQ(registered(s), second);
  EXPECT_TRUE(session_started_on_current_link(s, kId));
  EXPECT_EQ(logs.count_containing("listener for sec-1 stopped"), 0u);
  EXPECT_TRUE(state_of(s).last_event.starts_with("Connected to ZELVO-SECURE"));

  // Exactly one listener applies each notification now.
  logs.clear();
  ASSERT_TRUE(controller->send_event(6));
  ASSERT_TRUE(eventually([&] { return logs.count_containing("event_id=0x0006") >= 1; }));
  std::this_thread::sleep_for(short_limits().listener_idle * 2);
  EXPECT_EQ(logs.count_containing("event_id=0x0006"), 1u);
}

TEST_F(ListenerTest, ASessionStartThatCannotBeSealedLeavesNoRegistrationBehind) {
  add_secure();
  auto s = start();
  auto p = peripheral(s);
  run(rt, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await p->connect());
    EXPECT_TRUE(co_await p->discover_services());
  }());
  adoption::channel::SecureChannel exhausted({}, {}, {}, {}, false);
  adoption::channel::SecureChannelTestPeer::exhaust(exhausted);
  (void)s.with_ble_state([&](BleServiceState& st) {
    st.v3_channels[kId] = std::make_shared<LockedSecureChannel>(std::move(exhausted));
  });
  ble::Characteristic session{std::string(sg::session), std::string(sg::service),
                              ble::property::write | ble::property::notify};
  auto ready = spawn_notification_listener_if_needed(s, p, kId, session, rt.executor());
  ASSERT_TRUE(ready && *ready);

  EXPECT_EQ(run(rt, (**ready).recv()), std::nullopt);  // dropped unsent
  EXPECT_TRUE(logs.has(Stream::out, "[v1] could not seal Session::Start for sec-1"));
  ASSERT_TRUE(eventually([&] { return !registered(s); }));
  EXPECT_FALSE(state(s, [](const BleServiceState& st) { return st.v3_channels.contains(kId); }));
  EXPECT_TRUE(writes_on(sg::session).empty());
}

}  // namespace
}  // namespace zelvo::device_service::test
