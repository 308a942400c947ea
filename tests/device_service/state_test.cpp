/*
 * Checks the state a service keeps and the snapshots taken from it: what a new or reloaded service
 * shows, how commands are counted and ended, and how a broken state is reported. Most cases make a
 * service on the fixture's radio, change its state inside with_ble_state and read the result back
 * through state_of. The ledger case needs no service and works on a plain BleServiceState. Copies
 * of a service share one state, so a change that throws in one copy disables the others too, while
 * a separately made service has its own locks.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "device_service/persistence.hpp"
#include "service_fixture.hpp"
#include "support/headless_shell.hpp"

namespace zelvo::device_service::test {
namespace {

using StateTest = ServiceTest;

TEST_F(StateTest, FreshServiceWithoutPersistedDevices) {
  auto service = make_service();
  const auto snap = state_of(service);
  EXPECT_EQ(snap.last_event, "BLE skeleton initialized. No native adapter is attached yet.");
  EXPECT_TRUE(snap.discovered_devices.empty());
  EXPECT_FALSE(snap.is_scanning);
  EXPECT_FALSE(snap.transport_ready);
  EXPECT_EQ(snap.scan_request_count, 0u);
}

TEST_F(StateTest, TwoPersistedIdsComeBackAsManagedDisconnectedSessions) {
  // The file must be there before make_service, which loads it while creating the service.
  dir.write("managed-ble-devices.json",
            R"({"managedDeviceIds": ["dev-b", "dev-a", "dev-a"], "managedDeviceNames": {"Stage left": "dev-a",
                "Gone": "dev-x"}})");
  auto service = make_service();
  const auto snap = state_of(service);
  // The file lists three ids, but dev-a appears twice and counts once.
  EXPECT_EQ(snap.last_event, "Loaded 2 cached managed device(s). Waiting for auto-connect.");
  ASSERT_EQ(snap.discovered_devices.size(), 2u);
  const auto* a = session_in(snap, "dev-a");
  const auto* b = session_in(snap, "dev-b");
  ASSERT_TRUE(a && b);
  // The file maps names to ids, so dev-a finds its name by the value it is stored under; no entry
  // points to dev-b, which stays unnamed.
  EXPECT_EQ(a->name, "Stage left");
  EXPECT_FALSE(b->name);
  for (const auto* s : {a, b}) {
    EXPECT_EQ(s->status, BleDeviceStatus::managed);
    EXPECT_EQ(s->connection_state, BleConnectionState::disconnected);
    EXPECT_EQ(s->protocol_format, "json");
    EXPECT_FALSE(s->notifications_subscribed);
  }
  // A name whose id is not managed stays in the map but gives no session.
  auto names = service.with_ble_state([](const BleServiceState& s) { return s.managed_device_names; });
  ASSERT_TRUE(names);
  EXPECT_EQ(names->at("Gone"), "dev-x");
}

TEST_F(StateTest, SnapshotCountsPendingSessionsAndCopiesMarks) {
  auto service = make_service();
  ASSERT_TRUE(service.with_ble_state([](BleServiceState& s) {
    // Only A is given a pending command, so the count below must be 1 although there are two
    // sessions.
    s.sessions.push_back(BleDeviceSession{.device_id = "A"});
    set_pending(s, s.sessions.back(), next_command_seq(s), "GET_SYSTEM");
    s.sessions.push_back(BleDeviceSession{.device_id = "B"});
    s.device_id_migrations["old"] = "A";
    s.pin_required_device_ids.insert("B");
  }));
  const auto snap = state_of(service);
  EXPECT_EQ(snap.pending_session_count, 1u);
  EXPECT_EQ(snap.device_id_migrations.at("old"), "A");
  EXPECT_EQ(snap.pin_required_device_ids, std::vector<std::string>{"B"});
}

// The counts, ends and pending number live with the device id: a session
// replaced by a fresh copy (as every rebuild does) shows them unchanged, and
// the sent answer and each end name the command's own number.
TEST(CommandLedger, CountsEndsAndNumbersOutliveTheSessionRecord) {
  BleServiceState state;
  state.sessions.push_back(BleDeviceSession{.device_id = "A", .name = "Porch"});
  // This reference stays valid through the case because the vector never grows again; the later
  // replacement assigns into the same element.
  auto& a = state.sessions.back();
  const std::uint64_t first = next_command_seq(state);
  set_pending(state, a, first, "OUTPUT_ON");
  // Ends whatever is pending without naming a number, unlike end_pending_seq below, which must be
  // given the right one.
  end_pending_command(state, a, true, EndCause::device, {});
  const std::uint64_t second = next_command_seq(state);
  set_pending(state, a, second, "OUTPUT_ON");
  EXPECT_GT(second, first);
  EXPECT_EQ(snapshot(state).discovered_devices[0].pending, (SentCommand{second, "OUTPUT_ON"}));
  // The first command has already ended and the second is now pending, so a late timeout for the
  // first must neither end the second nor add to the count.
  EXPECT_FALSE(end_pending_seq(state, a, first, false, EndCause::timeout));  // not its number
  record_reply(state, a, "OTA_BEGIN", R"({"status":"progress"})");             // a reply ends nothing
  EXPECT_TRUE(end_pending_seq(state, a, second, false, EndCause::device, "Porch reported an error."));
  record_reply(state, a, "GET_TRIGGER", R"({"triggers":[]})", 41);

  // The fresh record carries no counts, ends or response number. The snapshot must still show two
  // ends and two replies, so these cannot come from the session record itself.
  state.sessions[0] = BleDeviceSession{.device_id = "A", .name = "Porch", .last_response_command = "GET_TRIGGER"};
  const auto shown = snapshot(state).discovered_devices[0];
  EXPECT_EQ(shown.end_count, 2u);
  EXPECT_EQ(shown.reply_count, 2u);
  EXPECT_EQ(shown.last_response_seq, 41u);
  EXPECT_FALSE(shown.pending);
  ASSERT_EQ(shown.recent_ends.size(), 2u);
  EXPECT_EQ(shown.recent_ends[0], (CommandEnd{first, "OUTPUT_ON", true, EndCause::device, ""}));
  EXPECT_EQ(shown.last_end, (CommandEnd{second, "OUTPUT_ON", false, EndCause::device, "Porch reported an error."}));

  // Only the newest ends are listed, oldest first; the count keeps them all.
  for (int i = 0; i < 20; ++i) record_end(state, "A", next_command_seq(state), "SET_VOLUME", true, EndCause::device);
  const auto later = snapshot(state).discovered_devices[0];
  // Two ends from above and twenty from the loop make 22.
  EXPECT_EQ(later.end_count, 22u);
  ASSERT_EQ(later.recent_ends.size(), kRecentEnds);
  EXPECT_EQ(later.recent_ends.back().seq, state.last_command_seq);
  // Each pass takes one new number, so the listed ends are consecutive: with last number N, the
  // oldest one listed is N - kRecentEnds + 1.
  EXPECT_EQ(later.recent_ends.front().seq, state.last_command_seq - kRecentEnds + 1);
}

TEST_F(StateTest, AChangeThatThrowsMakesTheStateUnusableForGood) {
  auto service = make_service();
  auto copy = service;  // copies share the state
  // The change is half done when it throws. The exception still reaches the caller, and the state
  // is refused from then on rather than read in that condition.
  EXPECT_THROW((void)service.with_ble_state([](BleServiceState& s) -> int {
    s.last_event = "half-changed";
    throw std::runtime_error("stopped inside a change");
  }),
               std::runtime_error);

  bool ran = false;
  auto after = copy.with_ble_state([&](BleServiceState&) { ran = true; });
  // The refusal comes back as an error result, not as another exception, and the function passed
  // in is not run.
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "BLE service state is unavailable");
  EXPECT_FALSE(ran);

  EXPECT_EQ(copy.mark_device_adopted("x", "X"), fail("BLE service state is unavailable"));
  radio_sees_everything();
  // The four operations run in this order while the list is built, before the first comparison,
  // and each must report the state and not a radio result.
  for (auto outcome : {run(rt, copy.ble_scan_snapshot()), run(rt, copy.start_ble_scan()), run(rt, copy.stop_ble_scan()),
                       run(rt, copy.initialize())}) {
    EXPECT_EQ(outcome, fail("BLE service state is unavailable"));
  }

  // Nothing is emitted from an unusable state, and emitting does not fail.
  zelvo::testing::HeadlessShell shell;
  copy.set_app_handle(shell.handle());
  copy.emit_snapshot();
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(StateTest, EmitSnapshotNeedsTheApplicationHandle) {
  zelvo::testing::HeadlessShell shell;
  auto service = make_service();
  service.emit_snapshot();  // before set_app_handle: nothing, no failure
  EXPECT_TRUE(shell.events().empty());

  service.set_app_handle(shell.handle());
  service.emit_snapshot();
  auto events = shell.events();
  // One event, not two: the emit made before the handle was set is dropped, not kept for later.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "ble://snapshot");
  EXPECT_EQ(events[0].payload.at("lastEvent"), "BLE skeleton initialized. No native adapter is attached yet.");

  shell.fail_emit("window gone");
  // The case passes if this call returns without throwing; there is no result to inspect.
  service.emit_snapshot();  // an emit failure is ignored
}

TEST_F(StateTest, SendLocksAreOnePerDevice) {
  auto service = make_service();
  auto a1 = service.v1_send_lock("A");
  // Made on the same radio and file as the first service, which shows that the locks belong to the
  // service's state and not to the device id alone.
  auto a2 = make_service().v1_send_lock("A");
  // Taken from a temporary copy that is gone by the end of the statement; the lock is still the
  // one the first service hands out for A.
  auto a3 = DeviceService(service).v1_send_lock("A");
  auto b = service.v1_send_lock("B");
  ASSERT_TRUE(a1 && a2 && a3 && b);
  EXPECT_EQ(*a1, *a3);
  EXPECT_NE(*a1, *a2);  // another service has locks of its own
  EXPECT_NE(*a1, *b);
}

}  // namespace
}  // namespace zelvo::device_service::test
