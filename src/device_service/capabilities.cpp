/*
 * Looks up the system's BLE adapter, records in the shared BLE state whether there is one, and
 * builds the capabilities record from the answer. app_capabilities awaits refresh_transport_ready
 * before it fills anything in, so asking for capabilities also changes state. Only the BLE entry's
 * readiness and summary vary; the other values are fixed.
 */
#include "device_service/device_service.hpp"
#include "device_service/scanning.hpp"

namespace zelvo::device_service {

namespace {

constexpr const char* kAppName = "Zelvo Control Voduro";
// The capabilities record carries its own fixed version text, whatever the
// application's version is.
constexpr const char* kAppVersion = "0.1.0";
constexpr const char* kNextMilestone =
    "Use the live BLE adapter to populate discovery events continuously, then add connect/pair and characteristic "
    "command flows.";
constexpr const char* kBleReadySummary =
    "Native adapter detected. Scan start/stop now use the real BLE backend; connect/pair and command flows are next.";
constexpr const char* kBleMissingSummary =
    "BLE backend is wired to a real adapter layer, but no system adapter is currently available.";
constexpr const char* kHttpSummary =
    "Future transport that will reuse the same device/session models once endpoints exist.";

}  // namespace

// A missing adapter is a successful false, while a failed lookup is an error and returns before
// the state is touched, leaving transport_ready as it was.
asio::awaitable<Result<bool>> DeviceService::refresh_transport_ready() const {
  auto adapter = co_await primary_adapter();
  if (!adapter) co_return fail(adapter.error());
  const bool present = *adapter != nullptr;
  auto changed = with_ble_state([&](BleServiceState& state) {
    state.transport_ready = present;
    if (present) {
      // The ready sentence is written only when nothing is scanning and no session exists, so a
      // mere query does not replace the last event of a scan or connection.
      if (!state.is_scanning && state.sessions.empty()) {
        state.last_event = "System BLE adapter detected. Ready to scan for Zelvo devices.";
      }
    } else {
      reset_for_missing_adapter(state, kNoAdapterSyncSentence);
    }
  });
  if (!changed) co_return fail(changed.error());
  co_return present;
}

asio::awaitable<models::AppCapabilities> DeviceService::app_capabilities() const {
  auto refreshed = co_await refresh_transport_ready();
  // A failed refresh and a missing adapter both read as not ready, so the caller gets a full
  // record either way.
  const bool ready = refreshed && *refreshed;
  models::AppCapabilities out;
  out.app_name = kAppName;
  out.app_version = kAppVersion;
  out.transports.push_back(models::TransportStatus{
      .kind = "ble",
      .label = "Bluetooth LE",
      .ready = ready,
      .phase = "now",
      .summary = ready ? kBleReadySummary : kBleMissingSummary,
  });
  out.transports.push_back(models::TransportStatus{
      .kind = "http",
      .label = "Web API",
      .ready = false,
      .phase = "later",
      .summary = kHttpSummary,
  });
  out.next_milestone = kNextMilestone;
  co_return out;
}

}  // namespace zelvo::device_service
