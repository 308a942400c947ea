/*
 * Connects one device and files its session in the shared BLE state, in short with_ble_state steps
 * between waits on the radio. A removal or a newer attempt can come in during those waits, so each
 * attempt takes a number from connect_attempts and checks it again before filing a result. An
 * attempt that finds itself overtaken fails with a kSuperseded text instead of a result.
 * connecting_device_ids admits one attempt per device at a time, and SlotGuard gives that slot
 * back when the attempt ends.
 */
#include "device_service/connect.hpp"

#include <asio/this_coro.hpp>

#include "device_service/known_devices.hpp"
#include "device_service/link.hpp"
#include "device_service/listener.hpp"
#include "device_service/rejections.hpp"

// g++ 12 takes the sized delete of an inlined coroutine frame for a mismatch
// with the frame's allocation (a known false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelvo::device_service {

namespace {

void set_connection_state(BleServiceState& state, const std::string& id, BleConnectionState connection) {
  if (auto* session = find_session(state, id)) session->connection_state = connection;
}

// auto_connect_managed_device compares the start of an error with kSuperseded to tell an overtaken
// attempt from a failed one, so that marker has to stay in front.
std::string superseded(const std::string& id) {
  return rejection(kSuperseded, "the connect attempt for " + id +
                                    " ended after the device was removed or a newer attempt began; its outcome is not kept");
}

// The end of an attempt overtaken while it waited on the radio: the removal, or
// the newer attempt, stands. A device removed (and not adopted again) keeps no
// link; otherwise the link is left as it is, for the attempt that follows.
asio::awaitable<Result<BleScanSnapshot>> overtaken_end(const DeviceService& service,
                                                       std::shared_ptr<platform::ble::Peripheral> peripheral,
                                                       std::string id) {
  auto removed = service.with_ble_state(
      [&](const BleServiceState& state) { return !state.managed_device_ids.contains(id); });
  // If the state could not be read, the link is left alone; the disconnect's own result is dropped
  // because the attempt ends as superseded either way.
  if (removed && *removed) (void)co_await peripheral->disconnect();
  co_return fail(superseded(id));
}

}  // namespace

// A missing entry counts as overtaken too, so erasing a device's number is enough to end its
// running attempt.
bool connect_attempt_is_current(const BleServiceState& state, const std::string& device_id, std::uint64_t attempt) {
  auto entry = state.connect_attempts.find(device_id);
  return entry != state.connect_attempts.end() && entry->second == attempt;
}

// Frees the slot only for the attempt that still owns it. If attempt 1 was overtaken and attempt 2
// now holds the slot, the stored number 2 differs from 1 and the id stays; erasing it would let a
// third attempt run beside the second.
SlotGuard::~SlotGuard() {
  (void)service_.with_ble_state([&](BleServiceState& state) {
    if (connect_attempt_is_current(state, device_id_, attempt_)) state.connecting_device_ids.erase(device_id_);
  });
}

asio::awaitable<Result<BleScanSnapshot>> DeviceService::connect_ble_device(std::string device_id) const {
  const auto& id = device_id;
  auto adapter = co_await primary_adapter();
  if (!adapter) co_return fail(adapter.error());
  // No adapter is reported as a successful snapshot whose last_event explains it, so a result
  // without an error does not prove that a link exists.
  if (!*adapter) {
    co_return with_ble_state([](BleServiceState& state) {
      state.is_scanning = false;
      state.transport_ready = false;
      state.last_event = "No system BLE adapter detected. Unable to connect to the selected device.";
      return snapshot(state);
    });
  }

  std::uint64_t attempt = 0;
  auto taken = with_ble_state([&](BleServiceState& state) -> std::optional<BleScanSnapshot> {
    // The insert tests and takes the slot in one state access, so two callers cannot both get it.
    // A device's first attempt raises its number from 0 to 1; a skipped call leaves the number
    // alone and returns a snapshot, not an error.
    if (state.connecting_device_ids.insert(id).second) {
      attempt = ++state.connect_attempts[id];
      return std::nullopt;
    }
    state.last_event = "Connect to " + id + " skipped: an auto-connect attempt is already in flight.";
    return snapshot(state);
  });
  if (!taken) co_return fail(taken.error());
  if (*taken) co_return std::move(**taken);
  // Created only once the slot is taken: a skipped call has already returned and cannot release
  // the slot of the attempt in flight.
  SlotGuard slot(*this, id, attempt);
  const auto current = [&](const BleServiceState& state) { return connect_attempt_is_current(state, id, attempt); };

  if (auto synced = co_await sync_known_devices(); !synced) co_return fail(synced.error());

  // A new generation: a listener still running for the device stops, and link
  // preparation cannot take its already-connected shortcut.
  auto bumped = with_ble_state([&](BleServiceState& state) {
    if (!current(state)) return false;
    ++state.connection_generations[id];
    state.notification_listeners.erase(id);
    return true;
  });
  if (!bumped) co_return fail(bumped.error());
  // Two checks, as in the later steps: the outer result says whether the state could be accessed,
  // the inner value whether this attempt was still current.
  if (!*bumped) co_return fail(superseded(id));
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
    auto missing = with_ble_state([&](BleServiceState& state) -> std::optional<BleScanSnapshot> {
      // The search above suspended, so the attempt is checked again before it marks the device
      // disconnected.
      if (!current(state)) return std::nullopt;
      set_connection_state(state, id, BleConnectionState::disconnected);
      state.last_event = "Device " + id + " could not be found on the BLE adapter.";
      return snapshot(state);
    });
    if (!missing) co_return fail(missing.error());
    if (!*missing) co_return fail(superseded(id));
    co_return std::move(**missing);
  }

  auto prepared = co_await prepare_connected_peripheral(*this, *peripheral);
  // Checked before the outcome of the preparation is looked at: an overtaken attempt that also
  // failed must not mark disconnected a session that now belongs to a newer one.
  auto still = with_ble_state(current);
  if (!still) co_return fail(still.error());
  if (!*still) co_return co_await overtaken_end(*this, *peripheral, id);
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

  auto filed = with_ble_state([&](BleServiceState& state) -> std::optional<BleScanSnapshot> {
    // Reading the session suspended once more, so the check and the filing share one state access
    // and nothing can overtake the attempt between them.
    if (!current(state)) return std::nullopt;
    state.transport_ready = true;
    // Without readable properties there is no session to file, yet the call still succeeds and
    // only last_event tells.
    if (!*fresh) {
      state.last_event = "Connected to the device, but it did not expose readable peripheral properties.";
      return snapshot(state);
    }
    std::optional<std::string> persistence_error;
    auto merged = merge_session_from_existing(state, std::move(**fresh), nullptr, persistence_error);
    merged.notifications_subscribed = prepared->notifications_subscribed;
    // Label and count are taken out now because merged is moved from before the event text is
    // built.
    const std::string label = merged.name.value_or(merged.device_id);
    const auto count = merged.characteristic_count;
    // Replaces the session already held for this id, so that a reconnect does not add a second
    // entry for the same device.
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
  if (!filed) co_return fail(filed.error());
  if (!*filed) co_return co_await overtaken_end(*this, *peripheral, id);
  co_return std::move(**filed);
}

}  // namespace zelvo::device_service
