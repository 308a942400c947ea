/*
 * Runs starting, stopping and initializing of a scan against a simulated radio, and checks the
 * snapshots, event sentences and call counts that result. A test places its devices or
 * managed-device file first, then creates the service and waits for each operation through run.
 * Some effects outlast the call: auto-connect attempts and the timed stop set up by initialize
 * finish later, so those tests poll the live state with eventually or sleep past the limit. Radio
 * faults are set just before the call they should hit, and the radio's counters tell whether a
 * request reached it or was answered from the service's own state.
 */
#include "device_service/scanning.hpp"

#include <gtest/gtest.h>

#include "service_fixture.hpp"

namespace zelvo::device_service::test {
namespace {

using namespace std::chrono_literals;
class ScanningTest : public ServiceTest {
 protected:
  // The managed file and limits still apply here, so remembered devices can be combined with a
  // machine that has no adapter.
  DeviceService service_without_adapter(std::optional<std::filesystem::path> file, Limits limits = {}) {
    return DeviceService::create(no_adapter_central(), std::move(file), limits);
  }
};

TEST_F(ScanningTest, WithoutAdapterTheStartFailsAndStartAndStopSayWhy) {
  dir.write("managed-ble-devices.json", R"({"managedDeviceIds": ["m"]})");
  auto service = service_without_adapter(managed_file());
  auto started = run(rt, service.start_ble_scan());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "No system BLE adapter detected. Enable Bluetooth and retry the scan.");
  // A failed start returns only its error text, so the snapshot has to be taken from the service's
  // state.
  auto state = service.with_ble_state([](const BleServiceState& s) { return snapshot(s); });
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->is_scanning);
  EXPECT_FALSE(state->transport_ready);
  // The failed start leaves no device listed, not even the managed "m", but its id stays in the
  // managed set, as the last check shows.
  EXPECT_TRUE(state->discovered_devices.empty());
  EXPECT_EQ(state->scan_request_count, 0u);
  EXPECT_EQ(state->last_event, "No system BLE adapter detected. Enable Bluetooth and retry the scan.");
  // Unlike the start, a stop without an adapter succeeds and explains itself in last_event.
  auto stopped = run(rt, service.stop_ble_scan());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->last_event, "No system BLE adapter detected. There is no active scan to stop.");
  EXPECT_TRUE(*service.with_ble_state([](const BleServiceState& s) { return s.managed_device_ids.contains("m"); }));
}

TEST_F(ScanningTest, FirstStartSummarisesWhatTheAdapterSees) {
  add("a", named("A-ZELVO"));
  add("b", named("B-ZELVO"));
  add("c", named("C-ZELVO"));
  // The two nameless peripherals count as seen but not as candidates, which gives 5 seen and 3
  // candidates in the summary.
  add("x", named(std::nullopt));
  add("y", named(std::nullopt));
  auto service = make_service();
  auto snap = run(rt, service.start_ble_scan());
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->is_scanning);
  EXPECT_TRUE(snap->transport_ready);
  EXPECT_EQ(snap->scan_request_count, 1u);
  EXPECT_EQ(snap->last_event,
            "Scan request 1 started on the system BLE adapter. Scanning: 5 BLE peripheral(s) seen, 3 Zelvo "
            "candidate(s). Candidates: A-ZELVO, B-ZELVO, C-ZELVO. Sample names: A-ZELVO, B-ZELVO, C-ZELVO.");
  EXPECT_EQ(radio->start_scan_calls(), 1);
}

TEST_F(ScanningTest, SummaryTexts) {
  DiscoverySnapshot d;
  EXPECT_EQ(d.scanning_summary(),
            "Scanning: 0 BLE peripheral(s) seen, 0 Zelvo candidate(s). No Zelvo candidates identified yet. "
            "No BLE peripherals have been reported yet.");
  d.peripheral_count = 5;
  // Four candidates against a list that shows three: the count says 4 while id-4 is left out of
  // the names.
  for (const char* id : {"id-1", "id-2", "id-3", "id-4"}) d.candidate_sessions.push_back({.device_id = id});
  // A name replaces the id in the candidate list, so id-2 appears as Named. It does not feed the
  // sample names, and with 5 peripherals counted the summary says that none has reported a name.
  d.candidate_sessions[1].name = "Named";
  EXPECT_EQ(d.scanning_summary(),
            "Scanning: 5 BLE peripheral(s) seen, 4 Zelvo candidate(s). Candidates: id-1, Named, id-3. "
            "Nearby peripherals have not reported any names yet.");
}

TEST_F(ScanningTest, ASecondStartIsIgnoredAndAStopEndsTheScan) {
  add("a", named("ZELVO-A"));
  auto service = make_service();
  ASSERT_TRUE(run(rt, service.start_ble_scan()));
  auto again = run(rt, service.start_ble_scan());
  ASSERT_TRUE(again);
  // An ignored request does not raise the count, which stays at the 1 of the start that went
  // through.
  EXPECT_EQ(again->scan_request_count, 1u);
  EXPECT_EQ(again->last_event, "Scan request ignored because the system BLE adapter is already scanning.");
  EXPECT_EQ(radio->start_scan_calls(), 1);

  auto stopped = run(rt, service.stop_ble_scan());
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->is_scanning);
  EXPECT_EQ(stopped->discovered_devices.size(), 1u);
  EXPECT_EQ(stopped->last_event, "Scan stopped. Discovered Zelvo devices remain cached for the next connection step.");
  EXPECT_EQ(radio->stop_scan_calls(), 1);

  auto idle = run(rt, service.stop_ble_scan());
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->last_event, "Stop request ignored because the system BLE adapter was already idle.");
  EXPECT_TRUE(idle->transport_ready);
  EXPECT_EQ(radio->stop_scan_calls(), 1);  // the central is not asked while idle
}

TEST_F(ScanningTest, RefusalsLeaveTheStateAlone) {
  add("a", named("ZELVO-A"));
  auto service = make_service();
  radio->set({.start_scan = "powered off"});
  EXPECT_EQ(run(rt, service.start_ble_scan()), fail("Unable to start BLE scan: powered off"));
  EXPECT_FALSE(state_of(service).is_scanning);
  EXPECT_EQ(state_of(service).scan_request_count, 0u);

  // An empty fault record lifts the refusal, so the same service can now start.
  radio->set({});
  ASSERT_TRUE(run(rt, service.start_ble_scan()));
  radio->set({.stop_scan = "busy"});
  EXPECT_EQ(run(rt, service.stop_ble_scan()), fail("Unable to stop BLE scan: busy"));
  // The flag must stay true after a refused stop: a service that believes itself idle does not ask
  // the central, so a repeated stop would never reach the radio.
  EXPECT_TRUE(state_of(service).is_scanning);

  // A collection failure after the central started: the flag stays false, so
  // the next request starts the central again.
  auto fresh_service = make_service();
  // The new service shares the radio but has its own scanning flag, so the scan left running by
  // the first one does not make this start an ignored request.
  radio->set({.peripherals = "lost"});
  EXPECT_EQ(run(rt, fresh_service.start_ble_scan()), fail("Unable to read discovered BLE peripherals: lost"));
  EXPECT_FALSE(state_of(fresh_service).is_scanning);
}

TEST_F(ScanningTest, AManagedDeviceIsQueuedAndItsFailedAttemptLeavesItDisconnected) {
  dir.write("managed-ble-devices.json", R"({"managedDeviceIds": ["m"]})");
  // The refused connection gives the automatic attempt a known ending, so the return to
  // disconnected can be waited for.
  ble::SimFaults refused;
  refused.connect_error = "le-connection-abort";
  add("m", named("ZELVO-M"))->set_faults(refused);
  add("o", named("ZELVO-O"));
  auto service = make_service();
  auto snap = run(rt, service.start_ble_scan());
  ASSERT_TRUE(snap);
  // The queue sentence is appended to the usual scan summary, so only the end of the event is
  // compared.
  EXPECT_TRUE(snap->last_event.ends_with(" Auto-connect queued for 1 managed device(s).")) << snap->last_event;
  // The returned snapshot already shows "m" as connecting, before its attempt has ended. "o" is
  // not managed and is not queued.
  EXPECT_EQ(session_in(*snap, "m")->connection_state, BleConnectionState::connecting);
  EXPECT_EQ(session_in(*snap, "o")->connection_state, BleConnectionState::disconnected);
  // The attempt runs on its own task; the device refuses the link, so it
  // waits disconnected for the next queue.
  EXPECT_TRUE(eventually(
      [&] { return session_in(state_of(service), "m")->connection_state == BleConnectionState::disconnected; }));
}

TEST_F(ScanningTest, InitializeWithoutManagedDevicesOnlyRebuilds) {
  add("a", named("ZELVO-A"));
  // No scan runs in this test, so the radio has to know the device beforehand for the rebuild to
  // find it.
  radio_sees_everything();
  auto service = make_service();
  auto snap = run(rt, service.initialize());
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->is_scanning);
  EXPECT_EQ(snap->last_event, "System BLE adapter detected. 1 Zelvo device(s) currently cached.");
  EXPECT_EQ(radio->start_scan_calls(), 0);
}

TEST_F(ScanningTest, InitializeScansAndStopsItsOwnScanLater) {
  dir.write("managed-ble-devices.json", R"({"managedDeviceIds": ["m"]})");
  auto service = make_service({.initialize_scan_stop = 20ms});
  auto snap = run(rt, service.initialize());
  ASSERT_TRUE(snap);
  // This checks the returned snapshot because the live state may already have been changed by the
  // 20 ms stop.
  EXPECT_TRUE(snap->is_scanning);
  EXPECT_TRUE(eventually([&] { return !state_of(service).is_scanning; }));
  EXPECT_EQ(state_of(service).last_event,
            "Scan stopped. Discovered Zelvo devices remain cached for the next connection step.");
}

TEST_F(ScanningTest, InitializeLeavesAScanStartedSinceRunning) {
  dir.write("managed-ble-devices.json", R"({"managedDeviceIds": ["m"]})");
  auto service = make_service({.initialize_scan_stop = 50ms});
  ASSERT_TRUE(run(rt, service.initialize()));
  // The user stops and starts again before the timed stop fires.
  ASSERT_TRUE(run(rt, service.stop_ble_scan()));
  // The scan now running is not the one initialize began. A timed stop that looked only at whether
  // a scan is active would end the user's scan.
  ASSERT_TRUE(run(rt, service.start_ble_scan()));
  // The count is taken after the user's own stop, so a further call could come only from the timed
  // one.
  const int stops = radio->stop_scan_calls();
  // Well past the injected limit: the timed stop has had its turn.
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(state_of(service).is_scanning);
  EXPECT_EQ(radio->stop_scan_calls(), stops);
}

TEST_F(ScanningTest, InitializeDuringAUserScanDoesNotStopIt) {
  dir.write("managed-ble-devices.json", R"({"managedDeviceIds": ["m"]})");
  auto service = make_service({.initialize_scan_stop = 20ms});
  // The user's scan comes first, so the start inside initialize is ignored and leaves it no scan
  // of its own to end.
  ASSERT_TRUE(run(rt, service.start_ble_scan()));
  auto snap = run(rt, service.initialize());
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->last_event, "Scan request ignored because the system BLE adapter is already scanning.");
  std::this_thread::sleep_for(80ms);  // well past the injected limit
  EXPECT_TRUE(state_of(service).is_scanning);
  EXPECT_EQ(radio->stop_scan_calls(), 0);
}

TEST_F(ScanningTest, InitializeWithoutAdapterStillRunsItsStop) {
  dir.write("managed-ble-devices.json", R"({"managedDeviceIds": ["m"]})");
  auto service = service_without_adapter(managed_file(), {.initialize_scan_stop = 20ms});
  auto snap = run(rt, service.initialize());
  ASSERT_TRUE(snap);
  // start_ble_scan reports this same text as an error, but initialize succeeds and carries it in
  // its snapshot.
  EXPECT_EQ(snap->last_event, "No system BLE adapter detected. Enable Bluetooth and retry the scan.");
  // With no scan to end, the timed stop shows itself only by replacing the start sentence with the
  // stop sentence.
  EXPECT_TRUE(eventually([&] {
    return state_of(service).last_event == "No system BLE adapter detected. There is no active scan to stop.";
  }));
}

TEST_F(ScanningTest, TheAdapterIsLookedUpOnce) {
  auto service = make_service();
  ASSERT_TRUE(run(rt, service.start_ble_scan()));
  ASSERT_TRUE(run(rt, service.stop_ble_scan()));
  ASSERT_TRUE(run(rt, service.ble_scan_snapshot()));
  // The start, the stop and the snapshot share one lookup, because the adapter found first is
  // kept.
  EXPECT_EQ(radio->adapter_lookups(), 1);

  auto broken = std::make_shared<FaultyCentral>(sim);
  // Here the enumeration itself fails, which is reported differently from an enumeration that
  // finds no adapter.
  broken->set({.adapters = "no controller"});
  auto other = DeviceService::create(broken, std::nullopt);
  EXPECT_EQ(run(rt, other.start_ble_scan()), fail("Unable to enumerate BLE adapters: no controller"));
  broken->set({});
  EXPECT_TRUE(run(rt, other.start_ble_scan()));  // nothing was cached by the failure
}

}  // namespace
}  // namespace zelvo::device_service::test
