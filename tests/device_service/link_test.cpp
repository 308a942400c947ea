// Link preparation and the connect flow against the simulated controllers.

#include <gtest/gtest.h>

// Fault records are written with designated initializers naming only the fault
// a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <memory>

#include "device_service/auto_connect.hpp"
#include "device_service/forget.hpp"
#include "device_service/rejections.hpp"
#include "device_service/link.hpp"
#include "device_service/listener.hpp"
#include "devsim/legacy_controller.hpp"
#include "link_fixture.hpp"

namespace zelvo::device_service::test {
namespace {

namespace sg = devsim::secure_gatt;
using platform::log::Stream;

// Forwards to a peripheral and counts the disconnects asked of it.
class CountingPeripheral final : public ble::Peripheral {
 public:
  // Shares ownership of the inner peripheral, so a test may hand over the only handle it has and
  // still read the count afterwards.
  explicit CountingPeripheral(std::shared_ptr<ble::Peripheral> inner) : inner_(std::move(inner)) {}
  std::string id() const override { return inner_->id(); }
  asio::awaitable<Result<std::optional<ble::PeripheralProperties>>> properties() override {
    return inner_->properties();
  }
  asio::awaitable<Result<bool>> is_connected() override { return inner_->is_connected(); }
  asio::awaitable<Status> connect() override { return inner_->connect(); }
  asio::awaitable<Status> disconnect() override {
    // This method is no coroutine itself, so the count rises when disconnect() is called, before
    // the returned awaitable is awaited and whatever result the inner peripheral gives.
    ++disconnects;
    return inner_->disconnect();
  }
  asio::awaitable<Status> discover_services() override { return inner_->discover_services(); }
  std::vector<ble::Service> services() const override { return inner_->services(); }
  std::vector<ble::Characteristic> characteristics() const override { return inner_->characteristics(); }
  asio::awaitable<Result<Bytes>> read(ble::Characteristic c) override { return inner_->read(std::move(c)); }
  asio::awaitable<Status> write(ble::Characteristic c, Bytes v, ble::WriteType t) override {
    return inner_->write(std::move(c), std::move(v), t);
  }
  asio::awaitable<Status> subscribe(ble::Characteristic c) override { return inner_->subscribe(std::move(c)); }
  asio::awaitable<Result<std::int16_t>> read_rssi() override { return inner_->read_rssi(); }
  asio::awaitable<Result<std::unique_ptr<ble::NotificationStream>>> notifications() override {
    return inner_->notifications();
  }
  // Atomic, so that a count raised on a runtime thread can be read from the test's own.
  std::atomic<int> disconnects{0};

 private:
  std::shared_ptr<ble::Peripheral> inner_;
};

class PrepareTest : public LinkTest {
 protected:
  // Runs the preparation to its end without going through connect_ble_device, so a case sees the
  // bare PreparedLink or error and not the snapshot built around it.
  Result<PreparedLink> prepare(const DeviceService& s, std::shared_ptr<ble::Peripheral> p) {
    return run(rt, prepare_connected_peripheral(s, std::move(p)));
  }
  // Goes by the registration in the shared state, which is also what the tests erase to make a
  // listener look gone.
  bool listening(const DeviceService& s, const std::string& id = kId) {
    return state(s, [&](const BleServiceState& st) { return st.notification_listeners.contains(id); });
  }
};

TEST_F(PrepareTest, ASecureDeviceIsUnlockedAndItsSessionStartedSealed) {
  add_secure();
  auto s = start();
  auto prepared = prepare(s, peripheral(s));
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_TRUE(prepared->notifications_subscribed);
  EXPECT_TRUE(prepared->characteristics.v1_command_characteristic);
  EXPECT_TRUE(session_started_on_current_link(s, kId));
  EXPECT_TRUE(listening(s));
  // Must be an ASSERT: the next line indexes the first write, which would be out of bounds if
  // nothing had been written.
  ASSERT_EQ(writes_on(sg::session).size(), 1u);
  // In the clear a Session::Start is the two bytes 01 01 (see the next test), so a 22-byte write
  // cannot be the plain frame.
  EXPECT_EQ(writes_on(sg::session)[0].size(), 22u);
  EXPECT_TRUE(logs.has(Stream::out, "[v1] \u2192 Session::Start (22 bytes) to sec-1"));

  // Live link, listener running, session started: only the re-subscription,
  // whose failure is ignored.
  control->set_faults({.subscribe_error = "CCCD write failed"});
  // The subscription fault is active here, yet the call has to succeed and still report
  // notifications as subscribed, because the listener from the first call is running.
  auto again = prepare(s, peripheral(s));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->notifications_subscribed);
  // Both counts are totals since the start of the test: still 1 after two preparations means the
  // second sent neither a Session::Start nor a handshake.
  EXPECT_EQ(writes_on(sg::session).size(), 1u);
  EXPECT_EQ(writes_on(sg::secure_channel).size(), 1u);
}

TEST_F(PrepareTest, ADeviceWithoutAChannelStartsItsSessionInTheClear) {
  devsim::SecureControllerOptions open;
  open.open_data_plane = true;
  add_secure(open, /*store=*/false);
  auto s = start();
  auto prepared = prepare(s, peripheral(s));
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_EQ(writes_on(sg::session).size(), 1u);
  // Compares the whole write, so a seal or any extra byte around the request would fail here.
  EXPECT_EQ(writes_on(sg::session)[0], (Bytes{0x01, 0x01}));
  EXPECT_TRUE(session_started_on_current_link(s, kId));
}

TEST_F(PrepareTest, ALegacyDeviceGetsAListenerAndNoSecureSteps) {
  sim->add_peripheral("leg-1", std::make_shared<devsim::LegacyController>());
  radio_sees_everything();
  auto s = start();
  auto prepared = prepare(s, peripheral(s, "leg-1"));
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_TRUE(prepared->notifications_subscribed);
  EXPECT_TRUE(listening(s, "leg-1"));
  // The absence is read from the log: a secure device's preparation leaves a line naming
  // Session::Start, as the first test checks.
  EXPECT_EQ(logs.count_containing("Session::Start"), 0u);
  EXPECT_EQ(logs.count_containing("Auth v3"), 0u);
}

TEST_F(PrepareTest, ConnectedWithoutAListenerIsRediscoveredKeepingItsChannel) {
  add_secure();
  auto s = start();
  ASSERT_TRUE(prepare(s, peripheral(s)));
  // Copies the shared pointer out of the state, so the comparison below asks for the very same
  // channel object, not merely for another one that works.
  auto channel = state(s, [](const BleServiceState& st) { return st.v3_channels.at(kId); });
  (void)s.with_ble_state([](BleServiceState& st) { st.notification_listeners.erase(kId); });
  // The radio link is still up and only the registration was erased, so this takes the path
  // between the full connect and the shortcut: services are discovered again and a listener is
  // started, but the unlock is not repeated.
  auto again = prepare(s, peripheral(s));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(listening(s));
  EXPECT_EQ(state(s, [](const BleServiceState& st) { return st.v3_channels.at(kId); }), channel);
  EXPECT_EQ(writes_on(sg::secure_channel).size(), 1u);  // no second handshake
  EXPECT_EQ(writes_on(sg::session).size(), 2u);        // the new listener's Session::Start
}

// Only a limit running out disconnects; a stack error leaves the link alone.
TEST_F(PrepareTest, TimeoutsDisconnectAndErrorsDoNot) {
  struct Case {
    std::string name;
    ble::SimFaults faults;
    bool connect_first;
    std::string error;
    // The number of disconnect() calls expected from the preparation itself: 1 where a time limit
    // ran out, 0 where the stack returned an error.
    int disconnects;
  };
  const std::vector<Case> cases = {
      {"connect hangs", {.connect_hangs = true}, false, std::string(kConnectTimedOut), 1},
      {"connect refused", {.connect_error = "le-connection-abort"}, false,
       "Unable to connect to device: le-connection-abort", 0},
      {"discovery hangs", {.discovery_hangs = true}, false, std::string(kDiscoveryTimedOut), 1},
      {"discovery fails", {.discovery_error = "ATT timeout"}, false, "Unable to discover device services: ATT timeout",
       0},
      {"state unreadable", {.connection_state_error = "bus gone"}, false,
       "Unable to inspect peripheral connection state: bus gone", 0},
      {"subscription refused", {.subscribe_error = "CCCD write failed"}, false,
       "Unable to subscribe to v1 Command notifications: CCCD write failed", 0},
  };
  add_secure();
  auto s = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // BlueZ closes a link whose discovery fails and reports the connection as
    // a property that cannot fail to read: these two radio faults have no
    // BlueZ form.
    if (over_bluez() && (c.name == "discovery fails" || c.name == "state unreadable")) continue;
    control->set_faults(c.faults);
    // A new wrapper for each case, so its count starts from zero.
    auto p = std::make_shared<CountingPeripheral>(peripheral(s));
    EXPECT_EQ(prepare(s, p), fail(c.error));
    EXPECT_EQ(p->disconnects.load(), c.disconnects);
    control->set_faults({});
    // A case that ends in a stack error may leave its link up. Without this drop the next case
    // would find a connected device and skip the connect it means to test. The faults are cleared
    // first, so that none reaches into the next case.
    control->drop_link();
    settle();
  }
}

TEST_F(PrepareTest, ASessionThatNeverStartsDisconnectsAndFails) {
  add_secure();
  controller->set_faults({.silent_session = true});
  auto s = start();
  auto p = std::make_shared<CountingPeripheral>(peripheral(s));
  // The listener's own Session::Start goes unanswered here, and the preparation reports the fixed
  // text kSessionNotStarted. Calling establish_v1_session directly, as the next test does, gives a
  // timeout text naming the device instead.
  EXPECT_EQ(prepare(s, p), fail(std::string(kSessionNotStarted)));
  // A missing reply counts as a limit running out, so the link is closed, as with a hanging
  // connect or discovery.
  EXPECT_EQ(p->disconnects.load(), 1);
}

TEST_F(PrepareTest, SessionStartRepliesOnALiveLink) {
  add_secure();
  auto s = start();
  // The link is prepared first because a Session::Start reply reaches its waiting caller through
  // the running listener.
  ASSERT_TRUE(prepare(s, peripheral(s)));
  struct Case {
    std::string name;
    devsim::SecureFaults faults;
    std::string error;
  };
  // Result 5 has a name and is reported by it, while 0x15 has none and is reported as a decoding
  // problem. The accepted case comes last, so it also shows that the three failures before it
  // leave the link usable.
  const std::vector<Case> cases = {
      {"refused", {.session_result = 5}, "v1 Session::Start rejected: NotAuthorized"},
      {"unknown code", {.session_result = 0x15}, "Session::Start result tlv: unknown result code 0x15"},
      {"silent", {.silent_session = true}, "v1 Session::Start on sec-1 timed out after 5s"},
      {"accepted", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controller->set_faults(c.faults);
    auto started = run(rt, establish_v1_session(s, peripheral(s), kId));
    // Success is turned into an empty string, so one comparison serves the failing cases and the
    // accepted one.
    EXPECT_EQ(started ? std::string() : started.error(), c.error);
    // Checked after every outcome: a refusal, an unreadable result and a timeout must each take
    // their route out of the shared state, just as a success does.
    EXPECT_FALSE(state(s, [](const BleServiceState& st) { return st.v1_session_routes.contains(kId); }));
  }
}

TEST_F(PrepareTest, AFailedSessionStartOnALiveLinkRebuildsTheLink) {
  add_secure();
  auto s = start();
  ASSERT_TRUE(prepare(s, peripheral(s)));
  // Taken before the failure, so that the check below can tell exactly one rebuild (generation +
  // 1) from none or several.
  const auto generation = state(s, [](const BleServiceState& st) { return connection_generation(st, kId); });
  // The mark gone (as after a device reboot): the shortcut sends Session::Start,
  // which the device refuses once; the link is rebuilt with a fresh listener.
  (void)s.with_session_started_ids([](SessionStartedMarks& m) { m.clear(); });
  controller->set_faults({.session_result = 5});
  // The refusal passes through unchanged, and the fault is cleared as it goes by, so the
  // Session::Start sent on the rebuilt link is accepted. The flag sits behind a shared pointer
  // because a lambda that is not mutable cannot change what it captured by value.
  bent->set_bend([this, refused = std::make_shared<bool>(false)](BentController::Notification n) {
    if (n.uuid == sg::session && !*refused) {
      *refused = true;
      controller->set_faults({});
    }
    return std::vector<BentController::Notification>{n};
  });
  auto again = prepare(s, peripheral(s));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(logs.count_containing("Session::Start failed on already-connected path for sec-1 (v1 Session::Start "
                                  "rejected: NotAuthorized); forcing fresh listener."),
            1u);
  // One step up means the link was rebuilt once; a second failure and another rebuild would give
  // generation + 2.
  EXPECT_EQ(state(s, [](const BleServiceState& st) { return connection_generation(st, kId); }), generation + 1);
  EXPECT_TRUE(session_started_on_current_link(s, kId));
  // The total includes the first preparation's handshake. Unlike the case where only the listener
  // was missing, this rebuild does not keep the old channel.
  EXPECT_EQ(writes_on(sg::secure_channel).size(), 2u);  // a fresh unlock
}

// A command that comes while auto-connect is still preparing the device waits
// for that preparation and takes its link: a second unlock beside the first
// would break the first one's channel.
TEST_F(PrepareTest, TwoPreparationsOfOneDeviceRunOneAfterTheOther) {
  // A connect that takes a moment, so that the second caller comes while the
  // first is still on its way.
  auto timing = ble::SimLinkTiming::instant();
  timing.connect = std::chrono::milliseconds(40);
  use_radio(std::make_shared<ble::SimCentral>(ble::SimCentral::Options{.has_adapter = true, .timing = timing}));
  add_secure();
  auto s = start();
  // Both calls are started before either is waited for, so the second arrives during the 40 ms the
  // first spends connecting.
  auto first = rt.spawn_future(prepare_connected_peripheral(s, peripheral(s)));
  auto second = rt.spawn_future(prepare_connected_peripheral(s, peripheral(s)));
  // Both futures are waited for before the first ASSERT, which would otherwise leave the test with
  // a preparation still running.
  auto a = platform::runtime::testing::wait(std::move(first));
  auto b = platform::runtime::testing::wait(std::move(second));
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // One handshake and one Session::Start for two callers: the second found the link already
  // prepared and took the shortcut.
  EXPECT_EQ(writes_on(sg::secure_channel).size(), 1u);
  EXPECT_EQ(writes_on(sg::session).size(), 1u);
  EXPECT_TRUE(session_started_on_current_link(s, kId));
  EXPECT_EQ(logs.count_containing("frame failed authentication"), 0u);
}

// A second Session::Start replaces the first one's route; the first, when its
// wait ends, must leave the second one's route in place.
TEST_F(PrepareTest, AnEarlierSessionStartLeavesALaterOnesRouteAlone) {
  add_secure();
  auto s = start();
  ASSERT_TRUE(prepare(s, peripheral(s)));
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  bent->set_bend([dropped](BentController::Notification n) -> std::vector<BentController::Notification> {
    // An empty list swallows the notification. exchange() returns the old value, so only the first
    // Session reply is dropped and later ones pass.
    if (n.uuid == sg::session && !dropped->exchange(true)) return {};  // the first reply is lost
    return {n};
  });
  auto first = rt.spawn_future(establish_v1_session(s, peripheral(s), kId));
  // Once its reply has been swallowed, the first request is known to have been sent and to be
  // waiting on its route. Starting the second call earlier could let the two register in the other
  // order.
  ASSERT_TRUE(eventually([&] { return dropped->load(); }));
  // If the first call removed the route by device id alone when its wait ended, this one would
  // lose its reply and fail.
  auto second = run(rt, establish_v1_session(s, peripheral(s), kId));
  EXPECT_TRUE(second) << second.error();
  // Having its route replaced looks to the first call like its queue closing, so the error speaks
  // of the listener ending although the listener is still running and serves the second call.
  EXPECT_EQ(platform::runtime::testing::wait(std::move(first)), fail("notification listener ended before the Session::Start reply on sec-1"));
  // Read after both calls have ended: the second has to clear its own route and the token kept
  // beside it.
  EXPECT_FALSE(state(s, [](const BleServiceState& st) {
    return st.v1_session_routes.contains(kId) || st.v1_session_route_tokens.contains(kId);
  }));
}

// --- The connect flow

class ConnectTest : public LinkTest {
 protected:
  // Runs the whole flow. A success only means that a snapshot came back: a skipped attempt, an
  // unknown device and a missing adapter succeed too and are told apart by last_event.
  Result<BleScanSnapshot> connect(const DeviceService& s, const std::string& id = kId) {
    return run(rt, s.connect_ble_device(id));
  }
  // An id stays in this set while an attempt for it is under way. One left behind would make later
  // connects to that device be skipped.
  bool slot_taken(const DeviceService& s, const std::string& id = kId) {
    return state(s, [&](const BleServiceState& st) { return st.connecting_device_ids.contains(id); });
  }
};

TEST_F(ConnectTest, ConnectsUnlocksAndStartsTheSession) {
  add_secure();
  auto s = start();
  auto snap = connect(s);
  ASSERT_TRUE(snap) << snap.error();
  // Points into the snapshot, so the snapshot has to stay alive while the session is read.
  const auto* session = session_in(*snap, kId);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->connection_state, BleConnectionState::connected);
  EXPECT_TRUE(session->notifications_subscribed);
  EXPECT_TRUE(snap->transport_ready);
  // The count is 0 although the v1 link works: the characteristics used for commands and sessions
  // are not counted in this message.
  EXPECT_EQ(snap->last_event,
            "Connected to ZELVO-SECURE and discovered 0 characteristic(s) on the Zelvo service. Notifications "
            "subscribed.");
  EXPECT_TRUE(session_started_on_current_link(s, kId));
  EXPECT_FALSE(slot_taken(s));
}

TEST_F(ConnectTest, SkipsAnAttemptInFlightAndAnswersUnknownIds) {
  add_secure();
  auto s = start();
  (void)s.with_ble_state([](BleServiceState& st) { st.connecting_device_ids.insert(kId); });
  // The slot was taken by hand above, so this call finds an attempt that seems to be running and
  // must return without touching the device or freeing a slot it does not own.
  auto skipped = connect(s);
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(skipped->last_event, "Connect to sec-1 skipped: an auto-connect attempt is already in flight.");
  EXPECT_TRUE(slot_taken(s));  // still the other attempt's
  EXPECT_TRUE(bent->writes().empty());

  logs.clear();
  auto unknown = connect(s, "nobody");
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(unknown->last_event, "Device nobody could not be found on the BLE adapter.");
  // The slot must be free on this early exit as well, although no device was ever found.
  EXPECT_FALSE(slot_taken(s, "nobody"));
}

TEST_F(ConnectTest, AFailedPreparationIsTheErrorAndReleasesTheSlot) {
  add_secure();
  control->set_faults({.connect_error = "le-connection-abort"});
  auto s = start();
  // The caller gets the preparation's error as it is; only last_event adds the "Connect failed for
  // sec-1" prefix.
  EXPECT_EQ(connect(s), fail("Unable to connect to device: le-connection-abort"));
  auto snap = state_of(s);
  EXPECT_EQ(snap.last_event, "Connect failed for sec-1: Unable to connect to device: le-connection-abort");
  ASSERT_NE(session_in(snap, kId), nullptr);
  // The session must not stay in the connecting state after the attempt has failed.
  EXPECT_EQ(session_in(snap, kId)->connection_state, BleConnectionState::disconnected);
  EXPECT_FALSE(slot_taken(s));
}

TEST_F(ConnectTest, NoAdapterAnswersASnapshot) {
  radio = std::make_shared<FaultyCentral>(no_adapter_central());
  auto s = start();
  auto snap = connect(s);
  // A missing adapter is an answer and not an error: the call succeeds and last_event carries the
  // explanation.
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_FALSE(snap->is_scanning);
  EXPECT_FALSE(snap->transport_ready);
  EXPECT_EQ(snap->last_event, "No system BLE adapter detected. Unable to connect to the selected device.");
}

// A reconnect over a live link keeps the device's session set from the
// session before; the new listener's Session::Start counts only by the result
// of its own reply.
TEST_F(ConnectTest, AReconnectWhoseSessionStartIsRefusedDoesNotConnect) {
  struct Case {
    std::string name;
    std::uint8_t result;
  };
  const std::vector<Case> cases = {{"refused", 5}, {"unknown result code", 0x15}};
  add_secure();
  auto s = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the refusal left by the case before, because each case needs a good first connect to
    // build on.
    controller->set_faults({});
    auto first = connect(s);
    ASSERT_TRUE(first) << first.error();
    // Makes sure the older session's mark is really there. Without it the refusal below would
    // prove nothing about a mark that outlives its session.
    ASSERT_TRUE(state(s, [](const BleServiceState& st) { return st.v1_sessions_established.contains(kId); }));
    controller->set_faults({.session_result = c.result});
    // The older mark alone would let this pass; the refused reply to the new Session::Start has to
    // decide instead.
    EXPECT_EQ(connect(s), fail(std::string(kSessionNotStarted)));
    EXPECT_FALSE(session_started_on_current_link(s, kId));
    settle();
  }
}

// An attempt whose device was removed while its link was being made (and, in
// the second case, adopted again with a newer attempt under way) ends without
// being filed as the device's state: the removal, or the newer attempt, stands.
TEST_F(ConnectTest, AnAttemptOvertakenByARemovalOrANewerAttemptIsNotFiledAsTheCurrentOne) {
  auto slow = ble::SimLinkTiming::instant();
  // Leaves a 150 ms window in which the test can see the attempt connecting and remove the device
  // before the link is up.
  slow.connect = std::chrono::milliseconds(150);
  add_secure({}, true, slow);
  auto s = start();
  const std::function<bool()> connecting = [&] {
    const auto snap = state_of(s);
    const auto* session = session_in(snap, kId);
    return session && session->connection_state == BleConnectionState::connecting;
  };
  const auto link_up = [&] {
    // The coroutine reads p from the temporary closure, which lives until the end of the full
    // expression. That is long enough because run() finishes the coroutine within it; starting it
    // and returning would leave p dangling.
    return run(rt, [p = peripheral(s)]() -> asio::awaitable<bool> {
      auto c = co_await p->is_connected();
      // A state that cannot be read counts as not connected.
      co_return c && *c;
    }());
  };
  for (const bool anew : {false, true}) {
    SCOPED_TRACE(anew ? "adopted again, a newer attempt under way" : "removed");
    settle();
    // Removed: the link comes up after the removal. Anew: every connect of the
    // radio hangs to its limit, so the newer attempt is still at it when the
    // first one gives up.
    control->set_faults({.connect_hangs = anew});
    // Adopted in each round, because the end of the round before removed the device.
    ASSERT_TRUE(s.mark_device_adopted(kId, "ZELVO-SECURE"));
    auto first = rt.spawn_future(s.connect_ble_device(kId));
    // The removal has to land in the middle of the attempt, so wait until the state shows it
    // connecting.
    ASSERT_TRUE(eventually(connecting));
    ASSERT_TRUE(run(rt, unmanage_ble_device(s, kId)));
    std::optional<std::future<Result<BleScanSnapshot>>> second;
    if (anew) {
      ASSERT_TRUE(s.mark_device_adopted(kId, "ZELVO-SECURE"));
      second = rt.spawn_future(s.connect_ble_device(kId));
      ASSERT_TRUE(eventually(connecting));
    }

    auto ended = platform::runtime::testing::wait(std::move(first));
    ASSERT_FALSE(ended);
    // Being overtaken has an error of its own, distinct from a connect that failed.
    EXPECT_TRUE(ended.error().starts_with(kSuperseded)) << ended.error();
    const auto after = state_of(s);
    // Neither "Connected to …" nor "Connect failed for …" of the first attempt.
    EXPECT_FALSE(after.last_event.starts_with("Connected") || after.last_event.starts_with("Connect failed"))
        << after.last_event;
    ASSERT_NE(session_in(after, kId), nullptr);
    EXPECT_EQ(session_in(after, kId)->connection_state,
              anew ? BleConnectionState::connecting : BleConnectionState::disconnected);
    // Removal does not take the device off the list: it stays there as one that can be adopted,
    // while the device adopted anew is managed.
    EXPECT_EQ(session_in(after, kId)->status, anew ? BleDeviceStatus::managed : BleDeviceStatus::adopt);
    // The newer attempt keeps its slot; a removed device keeps no link.
    EXPECT_EQ(slot_taken(s), anew);
    if (!anew) {
      // Asks the radio and not the service's state, and polls, because the link may come up after
      // the removal and be closed only then.
      EXPECT_TRUE(eventually([&] { return !link_up(); }));
    }
    if (second) {
      (void)platform::runtime::testing::wait(std::move(*second));
      EXPECT_FALSE(slot_taken(s));
    }
    ASSERT_TRUE(run(rt, unmanage_ble_device(s, kId)));
  }
}

TEST_F(ConnectTest, QueuedManagedDevicesConnectByThemselvesAndAFailureDoesNotSpread) {
  add_secure();
  auto broken = sim->add_peripheral("leg-2", std::make_shared<devsim::LegacyController>());
  broken->set_faults({.connect_error = "le-connection-abort"});
  sim->add_peripheral("leg-1", std::make_shared<devsim::LegacyController>());
  radio_sees_everything();
  {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the service starts.
    std::ofstream(managed_file()) << R"({"managedDeviceIds":["sec-1","leg-1","leg-2"],"managedDeviceNames":{}})";
  }
  auto s = start();
  // The snapshot poll rebuilds the list and queues the three managed devices.
  ASSERT_TRUE(run(rt, s.ble_scan_snapshot()));
  auto connection = [&](const std::string& id) {
    const auto session = session_in(state_of(s), id);
    return session ? session->connection_state : BleConnectionState::disconnected;
  };
  // The three attempts may end in any order, so a single condition covers them all. It also
  // requires that each slot is released, for the refused device as much as for the connected ones.
  ASSERT_TRUE(eventually([&] {
    return connection("sec-1") == BleConnectionState::connected &&
           connection("leg-1") == BleConnectionState::connected &&
           connection("leg-2") == BleConnectionState::disconnected && !slot_taken(s, "leg-2") &&
           !slot_taken(s, "sec-1") && !slot_taken(s, "leg-1") && session_started_on_current_link(s, kId);
  }));
}

}  // namespace
}  // namespace zelvo::device_service::test
