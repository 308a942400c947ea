#include "device_service/connect.hpp"

#include <asio/this_coro.hpp>

#include "device_service/known_devices.hpp"
#include "device_service/link.hpp"
#include "device_service/listener.hpp"

// g++ 12 takes the sized delete of an inlined coroutine frame for a mismatch
// with the frame's allocation (a known false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelvo::device_service {

namespace {

void set_connection_state(BleServiceState& state, const std::string& id, BleConnectionState connection) {
  if (auto* session = find_session(state, id)) session->connection_state = connection;
}

}  // namespace

SlotGuard::~SlotGuard() {
  (void)service_.with_ble_state([&](BleServiceState& state) { state.connecting_device_ids.erase(device_id_); });
}

asio::awaitable<Result<BleScanSnapshot>> DeviceService::connect_ble_device(std::string device_id) const {
  const auto& id = device_id;
  auto adapter = co_await primary_adapter();
  if (!adapter) co_return fail(adapter.error());
  if (!*adapter) {
    co_return with_ble_state([](BleServiceState& state) {
      state.is_scanning = false;
      state.transport_ready = false;
      state.last_event = "No system BLE adapter detected. Unable to connect to the selected device.";
      return snapshot(state);
    });
  }

  auto taken = with_ble_state([&](BleServiceState& state) -> std::optional<BleScanSnapshot> {
    if (state.connecting_device_ids.insert(id).second) return std::nullopt;
    state.last_event = "Connect to " + id + " skipped: an auto-connect attempt is already in flight.";
    return snapshot(state);
  });
  if (!taken) co_return fail(taken.error());
  if (*taken) co_return std::move(**taken);
  SlotGuard slot(*this, id);

  if (auto synced = co_await sync_known_devices(); !synced) co_return fail(synced.error());

  // A new generation: a listener still running for the device stops, and link
  // preparation cannot take its already-connected shortcut.
  auto bumped = with_ble_state([&](BleServiceState& state) {
    ++state.connection_generations[id];
    state.notification_listeners.erase(id);
  });
  if (!bumped) co_return fail(bumped.error());
  (void)with_session_started_ids([&](SessionStartedMarks& marks) { marks.erase(id); });

  auto announced = with_ble_state([&](BleServiceState& state) {
    if (auto* session = find_session(state, id)) {
      session->connection_state = BleConnectionState::connecting;
      state.last_event = "Connecting to " + session->name.value_or(id) + "...";
    } else {
      state.last_event = "Device " + id + " is not currently discovered.";
    }
  });
  if (!announced) co_return fail(announced.error());

  auto peripheral = co_await find_peripheral_by_id(*adapter, id);
  if (!peripheral) co_return fail(peripheral.error());
  if (!*peripheral) {
    co_return with_ble_state([&](BleServiceState& state) {
      set_connection_state(state, id, BleConnectionState::disconnected);
      state.last_event = "Device " + id + " could not be found on the BLE adapter.";
      return snapshot(state);
    });
  }

  auto prepared = co_await prepare_connected_peripheral(*this, *peripheral);
  if (!prepared) {
    (void)with_ble_state([&](BleServiceState& state) {
      set_connection_state(state, id, BleConnectionState::disconnected);
      state.last_event = "Connect failed for " + id + ": " + prepared.error();
    });
    co_return fail(prepared.error());
  }

  if (prepared->notifications_subscribed) {
    // Preparation has started and waited for the listener already; this only
    // makes sure one runs, and nothing waits for it.
    auto listener = spawn_notification_listener_if_needed(*this, *peripheral, id, std::nullopt,
                                                          co_await asio::this_coro::executor);
    if (!listener) co_return fail(listener.error());
  }

  auto fresh = co_await session_from_peripheral(*peripheral);
  if (!fresh) co_return fail(fresh.error());

  co_return with_ble_state([&](BleServiceState& state) {
    state.transport_ready = true;
    if (!*fresh) {
      state.last_event = "Connected to the device, but it did not expose readable peripheral properties.";
      return snapshot(state);
    }
    std::optional<std::string> persistence_error;
    auto merged = merge_session_from_existing(state, std::move(**fresh), nullptr, persistence_error);
    merged.notifications_subscribed = prepared->notifications_subscribed;
    const std::string label = merged.name.value_or(merged.device_id);
    const auto count = merged.characteristic_count;
    if (auto* existing = find_session(state, id)) {
      *existing = std::move(merged);
    } else {
      state.sessions.push_back(std::move(merged));
    }
    state.last_event = "Connected to " + label + " and discovered " + std::to_string(count) +
                       " characteristic(s) on the Zelvo service. Notifications " +
                       (prepared->notifications_subscribed ? "subscribed" : "not subscribed") + ".";
    return snapshot(state);
  });
}

}  // namespace zelvo::device_service
