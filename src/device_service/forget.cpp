#include "device_service/forget.hpp"

#include "device_service/known_devices.hpp"
#include "device_service/persistence.hpp"

// g++ 12 takes the sized delete of an inlined coroutine frame for a mismatch
// with the frame's allocation (a known false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelvo::device_service {

namespace ble = platform::ble;

namespace {

// Every Bluetooth failure on the way is ignored: a device that cannot be
// reached is forgotten all the same.
asio::awaitable<void> disconnect_if_connected(const DeviceService& service, const std::string& device_id) {
  auto adapter = co_await service.primary_adapter();
  if (!adapter || !*adapter) co_return;
  auto peripheral = co_await find_peripheral_by_id(*adapter, device_id);
  if (!peripheral || !*peripheral) co_return;
  auto connected = co_await (*peripheral)->is_connected();
  if (connected && *connected) (void)co_await (*peripheral)->disconnect();
}

}  // namespace

std::string removed_from_managed(std::string_view label) {
  return "Device " + std::string(label) + " has been removed from managed devices.";
}

asio::awaitable<Result<BleScanSnapshot>> unmanage_ble_device(DeviceService service, std::string device_id) {
  co_await disconnect_if_connected(service, device_id);

  (void)service.with_session_started_ids([&](SessionStartedMarks& marks) { marks.erase(device_id); });

  co_return service.with_ble_state([&](BleServiceState& state) {
    std::optional<std::string> name;
    if (const auto* session = find_session(state, device_id)) name = session->name;

    auto write_failure = persist_managed_device(state, device_id, name, false);

    if (auto* session = find_session(state, device_id)) {
      session->status = BleDeviceStatus::adopt;
      session->connection_state = BleConnectionState::disconnected;
      if (session->pending_command) {
        end_pending_command(state, *session, false, EndCause::removed,
                            session->label() + " was forgotten before " + *session->pending_command + " was answered.");
      }
      session->early_data_payload.reset();
      session->last_response_command.reset();
      session->last_response_payload.reset();
      session->early_ok = false;
    }

    // A newer generation is what tells a running listener to stop.
    ++state.connection_generations[device_id];

    state.notification_listeners.erase(device_id);
    state.v3_authorized.erase(device_id);
    state.v3_channels.erase(device_id);
    state.v1_sessions_established.erase(device_id);
    state.pin_required_device_ids.erase(device_id);
    state.response_buffers.erase(device_id);
    state.msgpack_buffers.erase(device_id);
    state.set_show_uploads.erase(device_id);
    state.quick_status_owed.erase(device_id);
    state.legacy_status_owed.erase(device_id);
    command_ledger(state, device_id).early_error = false;
    state.connecting_device_ids.erase(device_id);
    // A connect attempt still waiting on the radio files nothing when it ends.
    ++state.connect_attempts[device_id];

    state.last_event = removed_from_managed(name.value_or(device_id));
    // The sentence replaces the last event, but a failed write must stay visible:
    // the device would come back as managed after a restart.
    if (write_failure) state.last_event += persistence_warning(*write_failure);
    return snapshot(state);
  });
}

}  // namespace zelvo::device_service
