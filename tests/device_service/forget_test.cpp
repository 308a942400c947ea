// Forgetting a device: what goes, what stays, and the managed-device file.

#include "device_service/forget.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "device_service/link.hpp"
#include "lib/dispatch_test_support.hpp"
#include "link_fixture.hpp"

namespace zelvo::device_service::test {
namespace {

using lib::test::answer_of;
using lib::test::Json;

// Both helpers drive a coroutine to its end on the fixture's rt, so a test body can act, then
// check, in plain sequence.
class ForgetTest : public LinkTest {
 protected:
  Result<BleScanSnapshot> forget(const DeviceService& s, const std::string& id = kId) {
    return run(rt, unmanage_ble_device(s, id));
  }
  // Asks the peripheral rather than the service's session, so a link left up behind a session that
  // reads disconnected is still caught. A query that fails counts as not connected.
  bool connected(const DeviceService& s) {
    // The captured p lives in the lambda object, not in the coroutine frame. The temporary lambda
    // outlives the coroutine because run finishes it within the same full expression; keeping the
    // awaitable for later would leave p dangling.
    return run(rt, [p = peripheral(s)]() -> asio::awaitable<bool> {
      auto c = co_await p->is_connected();
      co_return c&&* c;
    }());
  }
};

// Connects for real, plants further state by hand, forgets the device, then compares the whole
// session with an edited copy of the earlier one. A field that changes without being named here
// therefore fails the test as well.
TEST_F(ForgetTest, DropsTheLinkAndEverythingHeldAboutIt) {
  add_secure();
  auto s = start();
  ASSERT_TRUE(run(rt, s.connect_ble_device(kId)));
  // Adopted under the name it advertises, which is the name forgetting removes.
  ASSERT_TRUE(s.mark_device_adopted(kId, "ZELVO-SECURE"));
  // This check and the next prove that the channel and the session mark exist beforehand; without
  // them the later checks for their absence could pass on a device that never had any.
  ASSERT_TRUE(state(s, [](const BleServiceState& st) { return st.v3_channels.contains(kId); }));
  ASSERT_TRUE(session_started_on_current_link(s, kId));
  // Read before forgetting, so the test can later demand a step of exactly one.
  const auto generation = state(s, [](const BleServiceState& st) { return st.connection_generations.at(kId); });
  // What other flows would have left behind, for this device and for another one.
  ASSERT_TRUE(s.with_ble_state([](BleServiceState& st) {
    // Both ids get the same marks, which lets the later checks tell the removal of one entry from
    // the clearing of a whole container.
    for (const std::string id : {kId, "other"}) {
      st.pin_required_device_ids.insert(id);
      st.response_buffers[id] = "{\"partial\":";
      st.msgpack_buffers[id] = Bytes{0x81};
      st.set_show_uploads[id] = SetShowUploadTracker{};
      st.connecting_device_ids.insert(id);
    }
    st.device_id_migrations["old-sec"] = kId;
    auto* session = find_session(st, kId);
    session->pending_command = "GET_SYSTEM";
    session->buffered_response_kind = "chunked";
    session->early_data_payload = "{}";
    session->early_ok = true;
    session->last_response_command = "GET_INFO";
    session->last_response_payload = "{\"ok\":true}";
    // Set to a value that must survive: forgetting resets chosen fields, it does not replace the
    // session with an empty one.
    session->protocol_format = "msgpack";
  }));
  // Copied after the planting, so it holds the planted values and stays unchanged while the
  // service works on its own state.
  const auto before = *session_in(state_of(s), kId);

  auto snap = forget(s);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->last_event, "Device ZELVO-SECURE has been removed from managed devices.");
  EXPECT_FALSE(connected(s));

  auto expected = before;
  expected.status = BleDeviceStatus::adopt;
  expected.connection_state = BleConnectionState::disconnected;
  expected.pending_command.reset();
  expected.buffered_response_kind.reset();
  expected.early_data_payload.reset();
  expected.early_ok = false;
  expected.last_response_command.reset();
  expected.last_response_payload.reset();
  ASSERT_NE(session_in(*snap, kId), nullptr);
  // The pending command ended once, unanswered, by whichever noticed first:
  // the dropped link, its listener or the forgetting.
  expected.end_count = before.end_count + 1;
  // Taken over from the result because the wording and cause of the end depend on who noticed
  // first. What must hold in each case, the command and the missing answer, is checked separately
  // below.
  expected.last_end = session_in(*snap, kId)->last_end;
  expected.recent_ends = session_in(*snap, kId)->recent_ends;
  expected.pending.reset();
  expected.last_response_seq.reset();
  ASSERT_TRUE(expected.last_end);
  EXPECT_EQ(expected.last_end->command, "GET_SYSTEM");
  EXPECT_FALSE(expected.last_end->ok);
  // The listener may notice the dropped link first and clear this mark itself.
  expected.notifications_subscribed = session_in(*snap, kId)->notifications_subscribed;
  EXPECT_EQ(models::to_json(*session_in(*snap, kId)),
            models::to_json(expected));  // name, readiness, RSSI and format stay

  s.with_ble_state([&](const BleServiceState& st) {
     // Exactly one step, so a second increment for the same forgetting would fail here.
     EXPECT_EQ(st.connection_generations.at(kId), generation + 1);
     EXPECT_FALSE(st.managed_device_ids.contains(kId));
     EXPECT_FALSE(st.managed_device_names.contains("ZELVO-SECURE"));
     EXPECT_FALSE(st.notification_listeners.contains(kId));
     EXPECT_FALSE(st.v3_authorized.contains(kId));
     EXPECT_FALSE(st.v3_channels.contains(kId));
     EXPECT_FALSE(st.v1_sessions_established.contains(kId));
     EXPECT_FALSE(st.pin_required_device_ids.contains(kId));
     EXPECT_FALSE(st.response_buffers.contains(kId));
     EXPECT_FALSE(st.msgpack_buffers.contains(kId));
     EXPECT_FALSE(st.set_show_uploads.contains(kId));
     EXPECT_FALSE(st.connecting_device_ids.contains(kId));
     // Another device's marks and the id history are not touched.
     EXPECT_TRUE(st.pin_required_device_ids.contains("other"));
     EXPECT_TRUE(st.response_buffers.contains("other"));
     EXPECT_TRUE(st.connecting_device_ids.contains("other"));
     EXPECT_EQ(st.device_id_migrations.at("old-sec"), kId);
   }).value();
  EXPECT_FALSE(session_started_on_current_link(s, kId));
  // The whole Result is compared, since a bare EXPECT_FALSE would test whether the access
  // succeeded and not the bool inside it.
  EXPECT_TRUE(s.with_session_started_ids([](const SessionStartedMarks& m) { return m.contains(kId); }) ==
              Result<bool>(false));
  // The file is rewritten with empty containers, not deleted.
  EXPECT_EQ(read_file(managed_file()), "{\n  \"managedDeviceIds\": [],\n  \"managedDeviceNames\": {}\n}");
  // The device keeps its enrollment key: only a reset removes that.
  EXPECT_TRUE(*enrollment_store::get_key(serial));
}

TEST_F(ForgetTest, AnUnknownDeviceIsNamedByItsIdAndNothingIsWritten) {
  auto s = start();
  auto snap = forget(s, "ghost");
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->last_event, "Device ghost has been removed from managed devices.");
  EXPECT_FALSE(std::filesystem::exists(managed_file()));
  // The counter moves even for an id the service never saw: no entry counts as 0, so the first
  // forgetting leaves 1.
  EXPECT_EQ(state(s, [](const BleServiceState& st) { return st.connection_generations.at("ghost"); }), 1u);
}

TEST_F(ForgetTest, WithoutAnAdapterTheDeviceIsStillForgotten) {
  // The names key is left out on purpose: loading accepts that, and the rewritten file below
  // carries it as an empty object.
  dir.write("managed-ble-devices.json", R"({"managedDeviceIds": ["a", "b"]})");
  auto s = DeviceService::create(no_adapter_central(), managed_file(), short_limits());
  auto snap = run(rt, unmanage_ble_device(s, "a"));
  ASSERT_TRUE(snap) << snap.error();
  // The forgotten device stays listed as one that can be adopted, while its neighbour keeps its
  // managed status.
  EXPECT_EQ(session_in(*snap, "a")->status, BleDeviceStatus::adopt);
  EXPECT_EQ(session_in(*snap, "b")->status, BleDeviceStatus::managed);
  EXPECT_EQ(read_file(managed_file()),
            "{\n  \"managedDeviceIds\": [\n    \"b\"\n  ],\n  \"managedDeviceNames\": {}\n}");
}

TEST_F(ForgetTest, AFailedWriteOfTheManagedListStaysInTheLastEvent) {
  // The file's directory cannot be created: a regular file stands in its place.
  dir.write("blocked", "");
  auto s = DeviceService::create(radio, dir.path() / "blocked" / "managed-ble-devices.json", short_limits());
  ASSERT_TRUE(s.mark_device_adopted("a", "Attic"));

  auto snap = run(rt, unmanage_ble_device(s, "a"));
  ASSERT_TRUE(snap) << snap.error();
  // The sentence uses the id a although the device was adopted as Attic: the name given on
  // adoption does not reach the sentence here.
  const std::string sentence = "Device a has been removed from managed devices.";
  EXPECT_TRUE(
      snap->last_event.starts_with(sentence + " Persistence warning: Unable to create BLE persistence directory "))
      << snap->last_event;
  // Forgotten in memory all the same.
  EXPECT_TRUE(state(s, [](const BleServiceState& st) { return st.managed_device_ids.empty(); }));

  // Without a file there is nothing to fail.
  auto memory_only = DeviceService::create(radio, std::nullopt, short_limits());
  ASSERT_TRUE(memory_only.mark_device_adopted("a", std::nullopt));
  EXPECT_EQ(run(rt, unmanage_ble_device(memory_only, "a"))->last_event, sentence);
}

TEST_F(ForgetTest, TheCommandAnswersTheSnapshotAndPushesIt) {
  add_secure();
  auto s = start();
  zelvo::testing::HeadlessShell shell;
  s.set_app_handle(shell.handle());
  // The shell gets a copy of s, yet both work on the same state: further down, s makes the
  // connection and breaks the state, and the command run through the shell meets both.
  shell.state().manage(std::make_shared<DeviceService>(s));

  auto answer = answer_of(shell, "unmanage_ble_device", Json{{"deviceId", "ghost"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->at("lastEvent"), "Device ghost has been removed from managed devices.");
  auto pushed = shell.events_named("ble://snapshot");
  // One push per command, with the same payload as the answer, so a listener and the caller see
  // the same snapshot.
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].payload, *answer);

  // An unusable state fails the command after the Bluetooth steps are done.
  ASSERT_TRUE(run(rt, s.connect_ble_device(kId)));
  // An exception that leaves the callback may have stopped halfway through a change, so the
  // service refuses the state from then on. The exception itself still reaches the caller.
  EXPECT_THROW((void)s.with_ble_state([](BleServiceState&) -> int { throw std::runtime_error("half-changed"); }),
               std::runtime_error);
  EXPECT_EQ(answer_of(shell, "unmanage_ble_device", Json{{"deviceId", kId}}), fail("BLE service state is unavailable"));
  EXPECT_FALSE(connected(s));
}

}  // namespace
}  // namespace zelvo::device_service::test
