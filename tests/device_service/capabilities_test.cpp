/*
 * Checks what the service reports about its transports and what the query does to its state.
 * app_capabilities looks for an adapter and may also change last_event, the device list and the
 * scanning flag, which the tests read back with state_of. Three situations are told apart: an
 * adapter is present, none is present, or the lookup itself fails.
 */
#include <gtest/gtest.h>

#include "models/app_capabilities.hpp"
#include "service_fixture.hpp"

namespace zelvo::device_service::test {
namespace {

using CapabilitiesTest = ServiceTest;

TEST_F(CapabilitiesTest, RecordWithAnAdapter) {
  auto service = make_service();
  const auto caps = run(rt, service.app_capabilities());
  // Compares the whole document, so a field that is added, missing or changed fails the test.
  EXPECT_EQ(models::to_json(caps), models::Json::parse(R"({
    "appName": "Zelvo Control Voduro",
    "appVersion": "0.1.0",
    "transports": [
      {"kind": "ble", "label": "Bluetooth LE", "ready": true, "phase": "now",
       "summary": "Native adapter detected. Scan start/stop now use the real BLE backend; connect/pair and command flows are next."},
      {"kind": "http", "label": "Web API", "ready": false, "phase": "later",
       "summary": "Future transport that will reuse the same device/session models once endpoints exist."}
    ],
    "nextMilestone": "Use the live BLE adapter to populate discovery events continuously, then add connect/pair and characteristic command flows."
  })"));
  EXPECT_EQ(state_of(service).last_event, "System BLE adapter detected. Ready to scan for Zelvo devices.");
  EXPECT_TRUE(state_of(service).transport_ready);
}

TEST_F(CapabilitiesTest, WithSessionsOrAScanTheSentenceStays) {
  add("a", named("ZELVO-A"));
  auto service = make_service();
  // The scan puts its own sentence into last_event, and the query must not replace it with the
  // general one about a ready adapter.
  ASSERT_TRUE(run(rt, service.start_ble_scan()));
  const auto before = state_of(service).last_event;
  EXPECT_TRUE(run(rt, service.app_capabilities()).transports[0].ready);
  EXPECT_EQ(state_of(service).last_event, before);
}

TEST_F(CapabilitiesTest, WithoutAnAdapterTheServiceForgetsItsSessions) {
  // The service starts with a managed device on file, and even so the snapshot must come out
  // empty.
  dir.write("managed-ble-devices.json", R"({"managedDeviceIds": ["m"]})");
  auto service = DeviceService::create(no_adapter_central(), managed_file());
  const auto caps = run(rt, service.app_capabilities());
  EXPECT_FALSE(caps.transports[0].ready);
  EXPECT_EQ(caps.transports[0].summary,
            "BLE backend is wired to a real adapter layer, but no system adapter is currently available.");
  const auto snap = state_of(service);
  EXPECT_TRUE(snap.discovered_devices.empty());
  EXPECT_FALSE(snap.is_scanning);
  EXPECT_EQ(snap.last_event, "No system BLE adapter detected. Enable Bluetooth to begin scanning.");
}

TEST_F(CapabilitiesTest, ALookupErrorCountsAsNoAdapterAndChangesNothing) {
  radio->set({.adapters = "no controller"});
  auto service = make_service();
  const auto caps = run(rt, service.app_capabilities());
  EXPECT_FALSE(caps.transports[0].ready);
  EXPECT_EQ(state_of(service).last_event, "BLE skeleton initialized. No native adapter is attached yet.");
  // The lookup error that app_capabilities turns into "not ready" comes out of this call with its
  // text, so a caller can tell it from a missing adapter.
  EXPECT_EQ(run(rt, service.refresh_transport_ready()), fail("Unable to enumerate BLE adapters: no controller"));
}

}  // namespace
}  // namespace zelvo::device_service::test
