/*
 * Checks how radio reports become the service's list of device sessions, and how that list
 * survives lost links, lost adapters and changed ids. The fixture tests add simulated peripherals,
 * let the radio see them, then ask the service for a snapshot, which rebuilds the list. The merge
 * and queue tests skip the radio and call the same steps on a bare BleServiceState. Two rules run
 * through the whole: a rebuild carries over what the radio cannot know, and a command that was
 * waiting on a lost link ends exactly once, in a ledger kept by device id.
 */
#include "device_service/known_devices.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "device_service/persistence.hpp"
#include "device_service/scanning.hpp"
#include "platform/log/log.hpp"
#include "service_fixture.hpp"

namespace zelvo::device_service::test {
namespace {

using KnownDevicesTest = ServiceTest;

// Captures the log lines written while it lives.
class LogLines {
 public:
  // The sink holds this, so the object must stay where it was built for as long as it lives; the
  // mutex member already rules out copying.
  LogLines() {
    // The line arrives as a view and is copied into a string, because the text behind it need not
    // outlive the call.
    platform::log::set_sink([this](platform::log::Stream, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // Runs before the members are destroyed, so no later log call reaches a dead vector. It installs
  // an empty sink and does not restore an earlier one, so two of these must not overlap.
  ~LogLines() { platform::log::set_sink({}); }
  // Returns a copy made under the lock, so a test can compare it while other threads may still be
  // logging.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A name containing the brand in any ASCII case is enough, and so is either service, whether
// advertised, discovered or used as a service-data key. The last check splits its literal because
// E is a hex digit: written in one piece, the escape would swallow it.
TEST(CandidateTest, WhatMakesAController) {
  const std::string legacy(gatt::legacy_service);
  const std::string secure(gatt::secure_service);
  struct Case {
    const char* what;
    ble::PeripheralProperties properties;
    // Passed beside the properties because it comes from discovered services, which an
    // advertisement does not show.
    bool legacy_discovered;
    bool candidate;
  };
  // Leaves everything else at its default, so the service-data key alone must decide.
  auto with_data = [](std::string uuid) {
    ble::PeripheralProperties p;
    p.service_data[uuid] = Bytes{1};
    return p;
  };
  const std::vector<Case> cases = {
      {"name in capitals, nothing advertised", named("ZELVO-4F2A"), false, true},
      {"name in mixed case inside other text", named("my zElVo prop"), false, true},
      {"model name only", named("Brava Stage"), false, false},
      {"legacy service discovered", named(std::nullopt), true, true},
      {"legacy service advertised", advertising(std::nullopt, {legacy}), false, true},
      {"secure service advertised", advertising(std::nullopt, {secure}), false, true},
      {"secure service as service-data key", with_data(secure), false, true},
      {"legacy service as service-data key", with_data(legacy), false, true},
      {"another service", advertising("Speaker", {"0000180f-0000-1000-8000-00805f9b34fb"}), false, false},
      {"nameless, nothing", named(std::nullopt), false, false},
  };
  for (const auto& c : cases) {
    // The name goes in as its own argument, already worked out by peripheral_name; for a nameless
    // peripheral it is empty and the services must decide.
    EXPECT_EQ(is_zelvo_candidate(c.properties, peripheral_name(c.properties), legacy, c.legacy_discovered), c.candidate)
        << c.what;
  }
  // "Zelvo" in a non-ASCII spelling is not lowered.
  EXPECT_FALSE(is_zelvo_candidate(named("\xC5\xBD"
                                        "ELVO"),
                                  std::string("\xC5\xBD"
                                              "ELVO"),
                                  legacy, false));
}

TEST(StaleConnectionTest, ChannelClosedInAnyCase) {
  EXPECT_TRUE(is_stale_connection_error("Channel Closed by peer"));
  EXPECT_TRUE(is_stale_connection_error("xCHANNEL CLOSEDx"));
  // Two spaces do not match: the phrase is searched for as it stands, with only its case ignored.
  EXPECT_FALSE(is_stale_connection_error("channel  closed"));
  EXPECT_FALSE(is_stale_connection_error("timed out"));
}

// Each of the five accepted peripherals has a single reason to be accepted; the speaker has none
// and must be left out, which also makes the count in the closing sentence 5 and not 6.
TEST_F(KnownDevicesTest, FreshSessionsFromTheRadio) {
  add("secure", advertising(std::nullopt, {std::string(gatt::secure_service)}));
  add("legacy", advertising(std::nullopt, {std::string(gatt::legacy_service)}));
  add("named", named("ZELVO-4F2A", -70));
  add("speaker", named("Speaker"));
  // No name, no RSSI and an empty data value: the presence of the key is enough, and the missing
  // signal strength must stay missing instead of turning into a number.
  auto svc_data = named(std::nullopt, std::nullopt);
  svc_data.service_data[std::string(gatt::secure_service)] = Bytes{};
  add("data", svc_data);
  // Has no regular name, so the session must fall back to the advertised one, both to qualify and
  // to be labelled.
  auto advertised_only = named(std::nullopt);
  advertised_only.advertised_name = "Zelvo Adv";
  add("adv", advertised_only);
  radio_sees_everything();

  auto service = make_service();
  auto snap = run(rt, service.ble_scan_snapshot());
  ASSERT_TRUE(snap);
  std::vector<std::string> ids;
  for (const auto& s : snap->discovered_devices) ids.push_back(s.device_id);
  // Which peripherals become sessions; over BlueZ the order in which a scan's
  // devices first appear on the bus is the bus's, so the order is not asserted.
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"adv", "data", "legacy", "named", "secure"}));
  // The secure service marks the adoption protocol, whether it is advertised, as here, or seen as
  // a service-data key, as for "data" below. The legacy service does not.
  EXPECT_TRUE(session_in(*snap, "secure")->is_adoption_protocol);
  EXPECT_FALSE(session_in(*snap, "legacy")->is_adoption_protocol);
  EXPECT_TRUE(session_in(*snap, "data")->is_adoption_protocol);
  EXPECT_EQ(session_in(*snap, "named")->last_seen_rssi, -70);
  EXPECT_EQ(session_in(*snap, "data")->last_seen_rssi, std::nullopt);
  EXPECT_EQ(session_in(*snap, "adv")->name, "Zelvo Adv");
  EXPECT_EQ(session_in(*snap, "named")->status, BleDeviceStatus::adopt);
  EXPECT_TRUE(snap->transport_ready);
  EXPECT_EQ(snap->last_event, "System BLE adapter detected. 5 Zelvo device(s) currently cached.");
}

TEST_F(KnownDevicesTest, DiscoveredServicesFillReadiness) {
  const std::string secure(gatt::secure_service);
  // Built by hand with one characteristic to write to and one that notifies, the pair that the two
  // v1 readiness flags stand for.
  ble::Service secure_gatt{secure,
                           {{std::string(gatt::secure_command), secure, ble::property::write},
                            {std::string(gatt::secure_event), secure, ble::property::notify}}};
  add("dev", named("ZELVO-1"), {legacy_service(), secure_gatt});
  radio_sees_everything();
  // Must come before the snapshot: the rebuild reads services that were already discovered, and
  // readiness is worked out from those.
  connect_and_discover("dev");

  auto snap = run(rt, make_service().ble_scan_snapshot());
  ASSERT_TRUE(snap);
  const auto* s = session_in(*snap, "dev");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->connection_state, BleConnectionState::connected);
  EXPECT_TRUE(s->service_discovered);
  EXPECT_EQ(s->characteristic_count, 3u);
  EXPECT_TRUE(s->command_characteristic_ready && s->data_characteristic_ready && s->status_characteristic_ready);
  EXPECT_TRUE(s->v1_command_characteristic_ready && s->v1_event_characteristic_ready);
}

// Calls collect_known_devices directly, without a service, because the sample names belong to the
// discovery and not to a session.
TEST_F(KnownDevicesTest, SampleNamesAreFiveDistinct) {
  // Seven distinct names plus the twin make eight peripherals, more than the five names a sample
  // holds.
  for (int i = 0; i < 7; ++i) add("p" + std::to_string(i), named("Name " + std::to_string(i)));
  add("twin1", named("Twin"));
  radio_sees_everything();
  auto discovery = run(rt, [this]() -> asio::awaitable<Result<DiscoverySnapshot>> {
    auto adapters = co_await sim->adapters();
    co_return co_await collect_known_devices(adapters->front());
  }());
  ASSERT_TRUE(discovery);
  EXPECT_EQ(discovery->sample_names, (std::vector<std::string>{"Name 0", "Name 1", "Name 2", "Name 3", "Name 4"}));
  // The count covers each peripheral seen, not just the five that were sampled: 7 + 1 = 8.
  EXPECT_EQ(discovery->peripheral_count, 8u);
  EXPECT_TRUE(discovery->candidate_sessions.empty());

  // Filled in by hand to look like two peripherals sharing one name. The summary must take its
  // count from peripheral_count, 2, and not from the length of the name list, 1.
  DiscoverySnapshot twins;
  twins.peripheral_count = 2;
  twins.sample_names = {"Twin"};
  EXPECT_EQ(twins.scanning_summary(),
            "Scanning: 2 BLE peripheral(s) seen, 0 Zelvo candidate(s). No Zelvo candidates identified yet. "
            "Sample names: Twin.");
}

// Sets just the fault for reading the connection state; the other faults keep their defaults.
ble::SimFaults state_error(std::string text) {
  ble::SimFaults faults;
  faults.connection_state_error = std::move(text);
  return faults;
}

TEST_F(KnownDevicesTest, StaleConnectionStateCountsAsDisconnected) {
  if (over_bluez()) GTEST_SKIP() << "BlueZ reports the connection as a property: reading it cannot fail";
  auto control = add("dev", named("ZELVO-1"));
  radio_sees_everything();
  auto service = make_service();

  // This text matches the stale-connection phrase, so the failed read is taken as an answer,
  // namely disconnected, and the rebuild goes on.
  control->set_faults(state_error("Channel closed unexpectedly"));
  auto snap = run(rt, service.ble_scan_snapshot());
  ASSERT_TRUE(snap);
  EXPECT_EQ(session_in(*snap, "dev")->connection_state, BleConnectionState::disconnected);

  // Plants a recognisable sentence, since a failed rebuild can only be seen to change nothing if
  // the old value is known.
  ASSERT_TRUE(service.with_ble_state([](BleServiceState& s) { s.last_event = "before"; }));
  // An error without the phrase says nothing about the link, so it ends the rebuild instead of
  // being guessed into a state.
  control->set_faults(state_error("radio busy"));
  EXPECT_EQ(run(rt, service.ble_scan_snapshot()), fail("Unable to inspect peripheral connection state: radio busy"));
  EXPECT_EQ(state_of(service).last_event, "before");  // a failed rebuild changes nothing
}

TEST_F(KnownDevicesTest, RadioFailuresEndTheRebuild) {
  add("dev", named("ZELVO-1"));
  radio_sees_everything();
  auto service = make_service();
  // Each set replaces the earlier faults as a whole. The next one names only the properties, so
  // listing works again and the failure moves one step further along.
  radio->set({.peripherals = "adapter busy"});
  EXPECT_EQ(run(rt, service.ble_scan_snapshot()), fail("Unable to read discovered BLE peripherals: adapter busy"));
  radio->set({.properties = "gone"});
  EXPECT_EQ(run(rt, service.list_known_devices()), fail("Unable to read peripheral properties: gone"));
  // With the faults cleared, the same service answers again: a failed rebuild leaves nothing
  // behind that blocks the next one.
  radio->set({});
  auto listed = run(rt, service.list_known_devices());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

// The managed ids say what the user owns, not what the radio sees, so they must outlast the
// emptied list.
TEST_F(KnownDevicesTest, NoAdapterEmptiesTheListButKeepsManagedIds) {
  dir.write("managed-ble-devices.json", R"({"managedDeviceIds": ["m"]})");
  auto service = DeviceService::create(no_adapter_central(), managed_file());
  auto snap = run(rt, service.ble_scan_snapshot());
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->discovered_devices.empty());
  EXPECT_FALSE(snap->transport_ready);
  EXPECT_EQ(snap->last_event, "No system BLE adapter detected. Enable Bluetooth to begin scanning.");
  EXPECT_TRUE(*service.with_ble_state([](const BleServiceState& s) { return s.managed_device_ids.contains("m"); }));
}

// A lost adapter fails every read of the handle the service kept for it. The
// service must then look as it does without one (not fail every poll), end
// what was pending as a dropped link, and find the adapter once it is back.
TEST_F(KnownDevicesTest, ALostAdapterLooksLikeNoneAndIsFoundAgainWhenBack) {
  if (over_bluez()) GTEST_SKIP() << "the BlueZ double publishes no adapter removal";
  add("dev", named("ZELVO-1"));
  radio_sees_everything();
  auto service = make_service();
  // This first snapshot has to come before the planting below: it creates the session that
  // find_session looks up and lets the service take hold of the adapter.
  ASSERT_TRUE(run(rt, service.ble_scan_snapshot()));
  std::uint64_t read = 0;
  // Plants a command that waits for an answer, and keeps its sequence number so its end can be
  // recognised after the session is gone.
  ASSERT_TRUE(service.with_ble_state([&](BleServiceState& s) {
    read = next_command_seq(s);
    set_pending(s, *find_session(s, "dev"), read, "GET_SHOW");
  }));

  sim->set_adapter_present(false);
  auto gone = run(rt, service.ble_scan_snapshot());
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_TRUE(gone->discovered_devices.empty());
  EXPECT_FALSE(gone->transport_ready);
  EXPECT_EQ(gone->last_event, "No system BLE adapter detected. Enable Bluetooth to begin scanning.");
  // Reads the ledger and not a session, because the device is no longer listed. The lambda returns
  // a copy, so the value stays usable after the access to the state has ended.
  const auto ended = service.with_ble_state([](BleServiceState& s) { return command_ledger(s, "dev").recent_ends; });
  ASSERT_TRUE(ended && !ended->empty());
  EXPECT_EQ(ended->back().seq, read);
  EXPECT_EQ(ended->back().cause, EndCause::link);
  EXPECT_TRUE(run(rt, service.ble_scan_snapshot())) << "every later poll answers too";

  sim->set_adapter_present(true);
  // The scan is started again before the snapshot that must show the device, so finding it does
  // not rest on what was seen before the loss.
  ASSERT_TRUE(run(rt, service.start_ble_scan()));
  auto back = run(rt, service.ble_scan_snapshot());
  ASSERT_TRUE(back) << back.error();
  ASSERT_NE(session_in(*back, "dev"), nullptr) << "the adapter back finds the device again";
  EXPECT_TRUE(back->transport_ready);
  EXPECT_EQ(session_in(*back, "dev")->last_end->seq, read) << "its ends go on from where they were";
}

// --- Merging, on the state directly

BleDeviceSession fresh(std::string id, BleConnectionState state, std::optional<std::string> name = std::nullopt) {
  // Stands for what one sync supplies: id, name and link state, with everything else at its
  // default. Whatever more a merged session holds must therefore come from the earlier session.
  return BleDeviceSession{.device_id = std::move(id), .name = std::move(name), .connection_state = state};
}

// Each merge looks up the earlier session in state and returns the merged one without storing it,
// so the test writes sessions[0] itself between steps. The ledger is different: merging changes it
// in place.
TEST(MergeTest, WhatACarriedOverSessionKeeps) {
  BleServiceState state;
  BleDeviceSession previous{.device_id = "d",
                            .name = "Old name",
                            .notifications_subscribed = true,
                            .v1_command_characteristic_ready = true,
                            .v1_event_characteristic_ready = true,
                            .buffered_response_kind = "chunked",
                            .last_response_command = "GET_SHOW",
                            .last_response_payload = "{}",
                            .early_data_payload = "early",
                            .early_ok = true,
                            .protocol_format = "msgpack"};
  state.sessions.push_back(previous);
  // Goes through set_pending so that session and ledger agree on command 3. The copy is taken
  // again afterwards, otherwise restoring it later would bring back a session without the pending
  // command.
  set_pending(state, state.sessions[0], 3, "GET_SYSTEM");
  previous = state.sessions[0];
  // A reference, so the checks after each merge read the ledger as it is by then.
  const auto& ledger = command_ledger(state, "d");
  std::optional<std::string> write_failure;

  auto connected =
      merge_session_from_existing(state, fresh("d", BleConnectionState::connected, "New name"), nullptr, write_failure);
  EXPECT_EQ(connected.pending_command, "GET_SYSTEM");
  EXPECT_EQ(connected.buffered_response_kind, "chunked");
  EXPECT_EQ(connected.early_data_payload, "early");
  EXPECT_TRUE(connected.early_ok);
  EXPECT_EQ(connected.protocol_format, "msgpack");
  EXPECT_TRUE(connected.v1_command_characteristic_ready);  // readiness never goes back
  EXPECT_TRUE(connected.notifications_subscribed);         // secure pair ready
  EXPECT_EQ(connected.name, "New name");                   // not managed: the fresh name
  // A link that stays up ends nothing: command 3 is still waiting in the ledger.
  EXPECT_EQ(ledger.end_count, 0u);
  EXPECT_EQ(ledger.pending, (SentCommand{3, "GET_SYSTEM"}));

  // The same earlier session with the link gone. What belonged to the conversation in progress is
  // dropped, while the last complete response stays readable.
  auto disconnected =
      merge_session_from_existing(state, fresh("d", BleConnectionState::disconnected), nullptr, write_failure);
  EXPECT_EQ(disconnected.pending_command, std::nullopt);
  EXPECT_EQ(disconnected.buffered_response_kind, std::nullopt);
  EXPECT_EQ(disconnected.early_data_payload, std::nullopt);
  EXPECT_FALSE(disconnected.early_ok);
  EXPECT_FALSE(disconnected.notifications_subscribed);
  EXPECT_EQ(disconnected.last_response_payload, "{}");
  EXPECT_EQ(disconnected.last_response_command, "GET_SHOW");
  // The command that waited will get no answer over the lost link: it ends, once.
  EXPECT_EQ(ledger.end_count, 1u);
  EXPECT_EQ(ledger.recent_ends.back(), (models::CommandEnd{3, "GET_SYSTEM", false, EndCause::link,
                                                          "d disconnected before GET_SYSTEM was answered."}));
  EXPECT_FALSE(ledger.pending);
  // Storing the result matters: the next merge then starts from a session already disconnected,
  // and the end count must stay at 1 instead of growing with each sync.
  state.sessions[0] = disconnected;
  (void)merge_session_from_existing(state, fresh("d", BleConnectionState::disconnected), nullptr, write_failure);
  EXPECT_EQ(ledger.end_count, 1u);
  state.sessions[0] = previous;

  // While an attempt runs, the radio still reports no link. Taking that report over would hide the
  // attempt, so connecting wins over a fresh disconnected.
  state.sessions[0].connection_state = BleConnectionState::connecting;
  EXPECT_EQ(merge_session_from_existing(state, fresh("d", BleConnectionState::disconnected), nullptr, write_failure)
                .connection_state,
            BleConnectionState::connecting);

  // Subscribed only stays when a full characteristic pair is there.
  state.sessions[0] = previous;
  // Leaves just the event half of the secure pair, and the fresh session brings no legacy
  // characteristics, so neither pair is complete.
  state.sessions[0].v1_command_characteristic_ready = false;
  EXPECT_FALSE(merge_session_from_existing(state, fresh("d", BleConnectionState::connected), nullptr, write_failure)
                   .notifications_subscribed);
  // The secure pair is still broken here, so data and status together must be enough to keep the
  // subscription.
  auto legacy = fresh("d", BleConnectionState::connected);
  legacy.data_characteristic_ready = legacy.status_characteristic_ready = true;
  EXPECT_TRUE(merge_session_from_existing(state, legacy, nullptr, write_failure).notifications_subscribed);
  // The one variable was passed to each merge above, so a single check covers them all: nothing
  // here should have tried and failed to save.
  EXPECT_FALSE(write_failure);
}

// A session that leaves the list (one sync no longer lists it, the adapter
// goes, it moves to a new id) ends its pending command as a lost link and
// drops the marks owed to its replies; listed again, it counts on.
TEST(MergeTest, ADroppedSessionEndsItsCommandByTheLinkAndCountsOnWhenBack) {
  // Each drop takes the session off the list in its own way, and detail is the sentence the ended
  // command must then carry. The steps before and after are shared, so the three ways have to
  // agree on everything else.
  struct Case {
    const char* name;
    std::function<void(BleServiceState&)> drop;
    std::string detail;
  };
  const Case cases[] = {
      {"not listed by one sync",
       [](BleServiceState& state) {
         // An empty discovery stands for a sync that found nothing.
         DiscoverySnapshot none;
         (void)replace_with_discovered_devices(state, none);
       },
       "Porch is no longer listed by the Bluetooth adapter; its command was not answered."},
      {"the adapter lost",
       [](BleServiceState& state) { reset_for_missing_adapter(state, "No adapter."); },
       "The Bluetooth adapter went before Porch answered its command."},
      {"moved to a new id",
       [](BleServiceState& state) {
         // Managed under a known name, then seen under that name with another id: together these
         // make the sync treat d2 as the same device.
         state.managed_device_ids.insert("d");
         state.managed_device_names["Porch"] = "d";
         DiscoverySnapshot moved;
         moved.candidate_sessions.push_back(fresh("d2", BleConnectionState::connected, "Porch"));
         // Lists d2 without d. The old id has to be out of sight, or d2 would be a mere namesake
         // and nothing would move.
         moved.peripheral_ids = {"d2"};
         (void)replace_with_discovered_devices(state, moved);
       },
       "Porch moved to the new id d2 before its command was answered."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BleServiceState state;
    state.sessions.push_back(fresh("d", BleConnectionState::connected, "Porch"));
    // One command already answered, so the ledger starts at an end count of 1 and the test can see
    // that the drop adds to it.
    record_end(state, "d", next_command_seq(state), "OUTPUT_ON", true, EndCause::device);
    const std::uint64_t read = next_command_seq(state);
    set_pending(state, state.sessions[0], read, "GET_TIME");
    state.legacy_status_owed.insert("d");
    // Relies on sequence numbers being handed out one after the other: read - 1 is the OUTPUT_ON
    // recorded above.
    state.quick_status_owed["d"].push_back(SentCommand{read - 1, "OUTPUT_ON"});

    c.drop(state);
    EXPECT_FALSE(state.legacy_status_owed.contains("d"));
    EXPECT_FALSE(state.quick_status_owed.contains("d"));
    const auto& ledger = command_ledger(state, "d");
    EXPECT_FALSE(ledger.pending);
    // One end recorded above plus one from the drop. A drop that ended the command twice would
    // give 3.
    EXPECT_EQ(ledger.end_count, 2u);
    EXPECT_EQ(ledger.recent_ends.back(), (models::CommandEnd{read, "GET_TIME", false, EndCause::link, c.detail}));

    // Back on the next sync: the counts and ends go on from where they were.
    DiscoverySnapshot back;
    back.candidate_sessions.push_back(fresh("d", BleConnectionState::connected, "Porch"));
    back.peripheral_ids = {"d"};
    // Undoes what the moved case set up, so d comes back as itself, an ordinary unmanaged device,
    // in all three cases.
    state.device_id_migrations.clear();
    state.managed_device_ids.clear();
    (void)replace_with_discovered_devices(state, back);
    const auto shown = snapshot(state);
    const auto* d = session_in(shown, "d");
    ASSERT_NE(d, nullptr);
    // The returning session was built by fresh without any counts, so the 2 must come from the
    // ledger that outlived the dropped session.
    EXPECT_EQ(d->end_count, 2u);
    EXPECT_EQ(d->last_end->seq, read);
    EXPECT_FALSE(d->pending);
  }
}

// The opposite of the merge above, where an unmanaged device took the fresh name: once managed, a
// device is not renamed by what it advertises.
TEST(MergeTest, ManagedDeviceKeepsItsKnownName) {
  BleServiceState state;
  state.managed_device_ids.insert("d");
  state.sessions.push_back(BleDeviceSession{.device_id = "d", .name = "Stage left"});
  std::optional<std::string> write_failure;
  auto merged = merge_session_from_existing(state, fresh("d", BleConnectionState::disconnected, "ZELVO-1"), nullptr,
                                            write_failure);
  EXPECT_EQ(merged.status, BleDeviceStatus::managed);
  EXPECT_EQ(merged.name, "Stage left");
  // Unknown before: managed with the fresh name.
  state.managed_device_ids.insert("e");
  // There is no earlier session for e, hence no known name to protect, and the advertised one is
  // used.
  EXPECT_EQ(merge_session_from_existing(state, fresh("e", BleConnectionState::disconnected, "ZELVO-2"), nullptr,
                                        write_failure)
                .name,
            "ZELVO-2");
}

TEST(AutoConnectQueueTest, QueuesDisconnectedManagedDevicesOnce) {
  BleServiceState state;
  EXPECT_TRUE(schedule_auto_connects(state).empty());
  // One session for each reason: m1 and m4 qualify, a is not managed, m2 is already connected, and
  // m3 has an attempt running.
  state.sessions = {fresh("m1", BleConnectionState::disconnected), fresh("a", BleConnectionState::disconnected),
                    fresh("m2", BleConnectionState::connected), fresh("m3", BleConnectionState::disconnected),
                    fresh("m4", BleConnectionState::disconnected)};
  state.managed_device_ids = {"m1", "m2", "m3", "m4"};
  state.connecting_device_ids = {"m3"};
  EXPECT_EQ(schedule_auto_connects(state), (std::vector<std::string>{"m1", "m4"}));
  // Queuing itself marks the session as connecting, so a snapshot taken before the attempt starts
  // already shows it.
  EXPECT_EQ(state.sessions[0].connection_state, BleConnectionState::connecting);
  EXPECT_EQ(state.sessions[1].connection_state, BleConnectionState::disconnected);
  // Skipped because of its running attempt, and left untouched: the queue changes just the
  // sessions it takes.
  EXPECT_EQ(state.sessions[3].connection_state, BleConnectionState::disconnected);

  // While the attempt runs, the next rebuild sees it disconnected again: the
  // merge keeps it connecting and the queue does not take it twice.
  state.connecting_device_ids.insert("m1");
  std::optional<std::string> write_failure;
  state.sessions[0] =
      merge_session_from_existing(state, fresh("m1", BleConnectionState::disconnected), nullptr, write_failure);
  EXPECT_EQ(state.sessions[0].connection_state, BleConnectionState::connecting);
  // m4 must not come back either, although the test added no running attempt for it: the first
  // call already took it.
  EXPECT_EQ(schedule_auto_connects(state), std::vector<std::string>{});
  // Zero gives an empty string, so the suffix can be appended to a sentence without a check.
  EXPECT_EQ(auto_connect_suffix(0), "");
  EXPECT_EQ(auto_connect_suffix(2), " Auto-connect queued for 2 managed device(s).");
}

// --- Migration through the radio

TEST_F(KnownDevicesTest, AManagedDeviceUnderANewIdIsMigratedAlongAChain) {
  // The saved name is what ties the device to its id; without that entry, a new id would look like
  // a new device.
  dir.write("managed-ble-devices.json", R"({"managedDeviceIds": ["A"], "managedDeviceNames": {"ZELVO-N": "A"}})");
  add("A", named("ZELVO-N"));
  radio_sees_everything();
  auto service = make_service();
  // Created after the service, so lines written while the service was being set up are not
  // captured and the comparison below can be exact.
  LogLines log;

  // An attempt for the new id in flight keeps auto-connect from rewriting the
  // sentence under test.
  ASSERT_TRUE(service.with_ble_state([](BleServiceState& s) { s.connecting_device_ids.insert("B"); }));
  ASSERT_TRUE(sim->rotate_id("A", "B"));
  settle();
  auto snap = run(rt, service.ble_scan_snapshot());
  ASSERT_TRUE(snap);
  // One entry, not two: the old id must leave the list when the new one takes over.
  ASSERT_EQ(snap->discovered_devices.size(), 1u);
  const auto& b = snap->discovered_devices[0];
  EXPECT_EQ(b.device_id, "B");
  EXPECT_EQ(b.status, BleDeviceStatus::managed);
  EXPECT_EQ(snap->device_id_migrations, (std::map<std::string, std::string>{{"A", "B"}}));
  EXPECT_EQ(snap->last_event, "System BLE adapter detected. 1 Zelvo device(s) currently cached.");
  // The whole list is compared, so a migration logged twice, or another line written during the
  // rebuild, would fail.
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[merge] Device 'ZELVO-N' reappeared with new ID B (was A). Migrating managed status."});
  // Read back from disk to show that the move was saved. Loading can fail, or succeed with nothing
  // to load, so both layers are checked before use.
  auto persisted = load_persisted_state(managed_file());
  ASSERT_TRUE(persisted && *persisted);
  EXPECT_EQ((*persisted)->managed_device_ids, std::vector<std::string>{"B"});
  EXPECT_EQ((*persisted)->managed_device_names, (std::vector<std::pair<std::string, std::string>>{{"ZELVO-N", "B"}}));

  ASSERT_TRUE(sim->rotate_id("B", "C"));
  settle();
  snap = run(rt, service.ble_scan_snapshot());
  ASSERT_TRUE(snap);
  // The older entry is rewritten to point straight at C instead of at B, so someone still holding
  // A finds the current id with a single lookup.
  EXPECT_EQ(snap->device_id_migrations, (std::map<std::string, std::string>{{"A", "C"}, {"B", "C"}}));
  EXPECT_EQ(snap->discovered_devices.size(), 1u);
  EXPECT_EQ(snap->discovered_devices[0].device_id, "C");
}

// A name match alone must not move the managed status. A is still in sight, so B with the same
// name is a second device; C differs in name, and D has none.
TEST_F(KnownDevicesTest, ANamesakeBesideTheManagedDeviceTakesNothingOver) {
  dir.write("managed-ble-devices.json", R"({"managedDeviceIds": ["A"], "managedDeviceNames": {"ZELVO-N": "A"}})");
  add("A", named("ZELVO-N"));
  add("B", named("ZELVO-N"));
  add("C", named("ZELVO-other"));
  add("D", advertising(std::nullopt, {std::string(gatt::secure_service)}));
  radio_sees_everything();
  auto service = make_service();
  auto snap = run(rt, service.ble_scan_snapshot());
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->device_id_migrations.empty());
  EXPECT_EQ(session_in(*snap, "A")->status, BleDeviceStatus::managed);
  for (const char* id : {"B", "C", "D"}) EXPECT_EQ(session_in(*snap, id)->status, BleDeviceStatus::adopt) << id;
  EXPECT_EQ(session_in(*snap, "C")->name, "ZELVO-other");
}

TEST_F(KnownDevicesTest, AFailedMigrationWriteStaysInTheSentence) {
  dir.write("blocker", "x");
  // The path runs through a regular file, so its directory cannot be created and the save fails.
  const auto file = dir.path() / "blocker" / "managed-ble-devices.json";
  auto service = DeviceService::create(radio, file);
  // The managed entry is planted in memory because this path has no file to load it from. A itself
  // is never added to the radio, which makes B look like A under a new id.
  ASSERT_TRUE(service.with_ble_state([](BleServiceState& s) {
    s.managed_device_ids.insert("A");
    s.managed_device_names["ZELVO-N"] = "A";
    s.connecting_device_ids.insert("B");  // keeps auto-connect from rewriting the sentence
  }));
  add("B", named("ZELVO-N"));
  radio_sees_everything();
  auto snap = run(rt, service.ble_scan_snapshot());
  ASSERT_TRUE(snap);
  EXPECT_EQ(session_in(*snap, "B")->status, BleDeviceStatus::managed);  // the move stays in memory
  // Searched for inside the sentence and not compared as a whole, since the text goes on after the
  // word "directory".
  EXPECT_NE(snap->last_event.find(" currently cached. Persistence warning: Unable to create BLE persistence "
                                  "directory"),
            std::string::npos)
      << snap->last_event;
}

TEST_F(KnownDevicesTest, ReadingTheRssi) {
  add("dev", named("ZELVO-1", -42));
  radio_sees_everything();
  auto service = make_service();
  // Ids are matched exactly: DEV does not find dev.
  EXPECT_EQ(run(rt, service.read_device_rssi("DEV")), fail("Peripheral not found: DEV"));
  EXPECT_EQ(run(rt, service.read_device_rssi("dev")), fail("read RSSI failed: peripheral is not connected"));
  connect_and_discover("dev");
  // The same lookup that failed a moment ago now answers, so the connection was all that was
  // missing. The value is the one given when the peripheral was added.
  EXPECT_EQ(run(rt, service.read_device_rssi("dev")), std::int16_t{-42});
  radio->set({.peripherals = "busy"});
  // The wording differs from the snapshot's message for the same listing fault. Each operation
  // adds its own prefix, and the tests hold each one to the letter.
  EXPECT_EQ(run(rt, service.read_device_rssi("dev")), fail("Failed to list peripherals: busy"));

  auto without = DeviceService::create(no_adapter_central(), std::nullopt);
  EXPECT_EQ(run(rt, without.read_device_rssi("dev")), fail("No BLE adapter available."));
  // A second wrapper around the same simulated radio, so the adapter fault set on it stays away
  // from the fixture's own.
  auto broken_radio = std::make_shared<FaultyCentral>(sim);
  broken_radio->set({.adapters = "no controller"});
  EXPECT_EQ(run(rt, DeviceService::create(broken_radio, std::nullopt).read_device_rssi("dev")),
            fail("Unable to enumerate BLE adapters: no controller"));
}

}  // namespace
}  // namespace zelvo::device_service::test

namespace zelvo::device_service::test {
namespace {

// The name is not a Zelvo one on purpose: the lookup goes by id alone and is not limited to
// candidates.
TEST_F(KnownDevicesTest, FindingAPeripheralById) {
  add("dev", named("anything"));
  radio_sees_everything();
  auto adapters = run(rt, radio->adapters());
  ASSERT_TRUE(adapters);
  auto adapter = adapters->front();
  auto found = run(rt, find_peripheral_by_id(adapter, "dev"));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id(), "dev");
  // An id that is not there is a successful answer holding nothing, unlike the listing failure
  // below, which is an error. Callers have to check both layers.
  auto missing = run(rt, find_peripheral_by_id(adapter, "Dev"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  radio->set({.peripherals = "busy"});
  EXPECT_EQ(run(rt, find_peripheral_by_id(adapter, "dev")), fail("Unable to enumerate discovered peripherals: busy"));
}

}  // namespace
}  // namespace zelvo::device_service::test
