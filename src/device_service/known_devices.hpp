#pragma once

// Turning what the adapter has seen into the session list: the candidate test,
// fresh sessions, merging with the previous list (replies, readiness and managed
// status survive), moving a managed device that reappears under a new id, and
// the auto-connect queue.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "device_service/state.hpp"
#include "platform/ble/central.hpp"
#include "platform/common/result.hpp"

namespace zelvo::device_service {

namespace gatt {
inline constexpr std::string_view legacy_service = "12345678-1234-1234-1234-123456789abc";
inline constexpr std::string_view legacy_command = "87654321-4321-4321-4321-cba987654321";
inline constexpr std::string_view legacy_data = "11111111-2222-3333-4444-555555555555";
inline constexpr std::string_view legacy_status = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
inline constexpr std::string_view secure_service = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00";
inline constexpr std::string_view secure_command = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b04";
inline constexpr std::string_view secure_event = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b05";
}  // namespace gatt

// The five characteristics the device service uses, found by UUID among all
// discovered characteristics (a later duplicate wins; the service is not checked).
struct ResolvedCharacteristics {
  std::optional<platform::ble::Characteristic> command_characteristic;
  std::optional<platform::ble::Characteristic> data_characteristic;
  std::optional<platform::ble::Characteristic> status_characteristic;
  std::optional<platform::ble::Characteristic> v1_command_characteristic;
  std::optional<platform::ble::Characteristic> v1_event_characteristic;
};

ResolvedCharacteristics resolve_characteristics(const platform::ble::Peripheral& peripheral);

// One collection of the adapter's peripherals.
struct DiscoverySnapshot {
  std::vector<BleDeviceSession> candidate_sessions;  // in the adapter's order
  std::vector<std::string> sample_names;             // at most five, distinct
  std::size_t peripheral_count = 0;
  // The id of every peripheral reported, candidate or not.
  std::unordered_set<std::string> peripheral_ids;

  // "Scanning: {p} BLE peripheral(s) seen, {c} Zelvo candidate(s). {candidates} {names}"
  std::string scanning_summary() const;
};

// The reported name, else the advertised local name.
std::optional<std::string> peripheral_name(const platform::ble::PeripheralProperties& properties);

// A controller of ours: the legacy service discovered, either service advertised
// (as a UUID or a service-data key), or "zelvo" in the name in any letter case.
bool is_zelvo_candidate(const platform::ble::PeripheralProperties& properties, const std::optional<std::string>& name,
                        std::string_view legacy_service_uuid, bool legacy_service_discovered);

// Errors of a link that is already gone ("channel closed" in any letter case).
bool is_stale_connection_error(std::string_view error);

// Whether the peripheral is connected; a stale-link error counts as not connected.
asio::awaitable<Result<bool>> inspect_connection_state(std::shared_ptr<platform::ble::Peripheral> peripheral);

// The fresh session of a candidate; none when the peripheral has no properties
// or is not a candidate.
asio::awaitable<Result<std::optional<BleDeviceSession>>> session_from_peripheral(
    std::shared_ptr<platform::ble::Peripheral> peripheral);

asio::awaitable<Result<DiscoverySnapshot>> collect_known_devices(std::shared_ptr<platform::ble::Adapter> adapter);

// The first peripheral with exactly this id, or null.
asio::awaitable<Result<std::shared_ptr<platform::ble::Peripheral>>> find_peripheral_by_id(
    std::shared_ptr<platform::ble::Adapter> adapter, std::string device_id);

// --- Inside one state change

// Carries the previous session's replies, readiness and managed status over to
// `fresh`. A non-managed named session whose name a managed device was known by
// takes over that device's managed status, but only when `reported_ids` is given
// and the old id is no longer among them (a second device advertising the same
// name must not take a managed device's place). A failed write of the managed
// file is stored in `persistence_error` (and appended to the last event).
BleDeviceSession merge_session_from_existing(BleServiceState& state, BleDeviceSession fresh,
                                             const std::unordered_set<std::string>* reported_ids,
                                             std::optional<std::string>& persistence_error);

// Replaces the session list with the merged candidates, dropping ids that were
// migrated away. Answers the last failed write of the managed file, if any.
std::optional<std::string> replace_with_discovered_devices(BleServiceState& state, const DiscoverySnapshot& discovery);

// The managed, disconnected devices without an attempt in flight, in session
// order; their sessions turn connecting.
std::vector<std::string> schedule_auto_connects(BleServiceState& state);

// " Auto-connect queued for {k} managed device(s)." for k > 0, else empty.
std::string auto_connect_suffix(std::size_t queued);

}  // namespace zelvo::device_service
