/*
 * Starts and stops scans on the primary adapter and merges the devices it knows into the shared
 * state. Both directions take the same path: get the adapter, act on the radio, collect the known
 * devices, then update the state in one access that also yields the snapshot and the auto-connect
 * queue, and spawn the connect tasks last. The state is not held across an await, so a flag read
 * early may be outdated by the time of the update. A missing adapter leads to a reset instead.
 * Initialization reuses the start and adds a timed stop, which recognizes its scan by the request
 * count.
 */
#include "device_service/scanning.hpp"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "device_service/auto_connect.hpp"
#include "device_service/device_service.hpp"
#include "device_service/known_devices.hpp"
#include "device_service/persistence.hpp"
#include "platform/runtime/timeout.hpp"

// g++ 12 takes the sized delete of an inlined coroutine frame for a mismatch
// with the frame's allocation (a known false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelvo::device_service {

namespace {

// Both parts come out of the same state access, so the snapshot agrees with the queue, and the
// tasks start only after that access has ended.
struct Changed {
  BleScanSnapshot snapshot;
  std::vector<std::string> queue;
};

// The stop that `initialize` schedules: it ends the scan its own start began,
// not one started since (the request count has then moved on).
asio::awaitable<void> stop_initial_scan(DeviceService service, std::uint32_t started_count) {
  co_await platform::runtime::sleep_for(service.limits().initialize_scan_stop);
  // If this task was given 3 and the user has stopped and started again, the count is 4 and the
  // newer scan is left alone. A start ignored because a scan was running does not raise the count,
  // so that scan is still stopped here.
  auto still_ours =
      service.with_ble_state([&](const BleServiceState& state) { return state.scan_request_count == started_count; });
  if (!still_ours || !*still_ours) co_return;
  (void)co_await service.stop_ble_scan();
}

}  // namespace

// Needs to run inside a state access. The request count and the managed ids are left as they are.
void reset_for_missing_adapter(BleServiceState& state, std::string_view sentence) {
  state.is_scanning = false;
  state.transport_ready = false;
  for (auto& session : state.sessions) {
    // Sessions are ended one by one before the list is cleared, since each is needed to name
    // itself in the sentence about its unanswered command.
    end_dropped_session(state, session,
                        "The Bluetooth adapter went before " + session.label() + " answered its command.");
  }
  state.sessions.clear();
  state.response_buffers.clear();
  state.msgpack_buffers.clear();
  state.notification_listeners.clear();
  // Set last, so that this sentence stands whatever ending the sessions did to the event text.
  state.last_event = std::string(sentence);
}

// A missing adapter is reported as a kind, not as an error, which lets each caller decide whether
// that counts as a failure.
asio::awaitable<Result<ScanStart>> start_scan(const DeviceService& service) {
  auto adapter = co_await service.primary_adapter();
  if (!adapter) co_return fail(adapter.error());
  if (!*adapter) {
    auto reset = service.with_ble_state([](BleServiceState& state) {
      reset_for_missing_adapter(state, kNoAdapterStartSentence);
      return snapshot(state);
    });
    if (!reset) co_return fail(reset.error());
    co_return ScanStart{ScanStart::Kind::no_adapter, std::move(*reset)};
  }

  auto scanning = service.with_ble_state([](const BleServiceState& state) { return state.is_scanning; });
  if (!scanning) co_return fail(scanning.error());

  // The kind records what this call did to the radio; the update below goes by it, not by the
  // flag, which may have changed during the awaits.
  ScanStart::Kind kind = ScanStart::Kind::ignored_already_scanning;
  if (!*scanning) {
    kind = ScanStart::Kind::started;
    auto started = co_await (*adapter)->start_scan(platform::ble::ScanFilter{});
    // The state has not been touched yet, so a refused start leaves the flag and the count as they
    // were.
    if (!started) co_return fail("Unable to start BLE scan: " + started.error());
  }
  // Also done when a scan was already running: an ignored request still refreshes the devices and
  // may queue connects.
  auto discovery = co_await collect_known_devices(*adapter);
  if (!discovery) co_return fail(discovery.error());

  auto changed = service.with_ble_state([&](BleServiceState& state) {
    std::string sentence;
    if (kind == ScanStart::Kind::started) {
      const auto summary = discovery->scanning_summary();
      state.is_scanning = true;
      state.transport_ready = true;
      // Raised only for a scan really begun: from 2 it goes to 3, the sentence says request 3, and
      // the timed stop compares with 3.
      state.scan_request_count += 1;
      sentence =
          "Scan request " + std::to_string(state.scan_request_count) + " started on the system BLE adapter. " + summary;
    } else {
      state.transport_ready = true;
      sentence = "Scan request ignored because the system BLE adapter is already scanning.";
    }
    // The devices are replaced before scheduling, so that the queue is built from the refreshed
    // state. The event text is assigned after both, and a failed file write is appended to it
    // without failing the scan.
    auto write_failure = replace_with_discovered_devices(state, *discovery);
    auto queue = schedule_auto_connects(state);
    state.last_event = sentence + auto_connect_suffix(queue.size());
    if (write_failure) state.last_event += persistence_warning(*write_failure);
    return Changed{snapshot(state), std::move(queue)};
  });
  if (!changed) co_return fail(changed.error());
  spawn_auto_connect_tasks(service, co_await asio::this_coro::executor, std::move(changed->queue));
  co_return ScanStart{kind, std::move(changed->snapshot)};
}

// Answers true when the radio was started again and false when no scan was on or no adapter was
// given. The state stays unchanged, count included, so a timed stop still pending for this scan
// keeps applying.
asio::awaitable<Result<bool>> resume_user_scan(const DeviceService& service,
                                               std::shared_ptr<platform::ble::Adapter> adapter) {
  auto scanning = service.with_ble_state([](const BleServiceState& state) { return state.is_scanning; });
  if (!scanning) co_return fail(scanning.error());
  if (!*scanning || !adapter) co_return false;
  auto started = co_await adapter->start_scan(platform::ble::ScanFilter{});
  if (!started) co_return fail("Unable to start BLE scan: " + started.error());
  co_return true;
}

asio::awaitable<Result<BleScanSnapshot>> DeviceService::start_ble_scan() const {
  auto started = co_await start_scan(*this);
  if (!started) co_return fail(started.error());
  // Without an adapter nothing scans: the call fails with the sentence, so the
  // page never reports a scan that is not running (the state is reset all the same).
  if (started->kind == ScanStart::Kind::no_adapter) co_return fail(std::string(kNoAdapterStartSentence));
  co_return std::move(started->snapshot);
}

asio::awaitable<Result<BleScanSnapshot>> DeviceService::stop_ble_scan() const {
  auto adapter = co_await primary_adapter();
  if (!adapter) co_return fail(adapter.error());
  // Unlike a start, a stop without an adapter succeeds and answers the reset snapshot.
  if (!*adapter) {
    co_return with_ble_state([](BleServiceState& state) {
      reset_for_missing_adapter(state, kNoAdapterStopSentence);
      return snapshot(state);
    });
  }
  auto was_scanning = with_ble_state([](const BleServiceState& state) { return state.is_scanning; });
  if (!was_scanning) co_return fail(was_scanning.error());
  if (*was_scanning) {
    auto stopped = co_await (*adapter)->stop_scan();
    // The flag is cleared only further down, so after a failed stop the scan still counts as
    // running and the stop can be tried again.
    if (!stopped) co_return fail("Unable to stop BLE scan: " + stopped.error());
  }
  auto discovery = co_await collect_known_devices(*adapter);
  if (!discovery) co_return fail(discovery.error());

  auto changed = with_ble_state([&](BleServiceState& state) {
    state.is_scanning = false;
    state.transport_ready = true;
    auto write_failure = replace_with_discovered_devices(state, *discovery);
    auto queue = schedule_auto_connects(state);
    // Uses the value read before the stop, because the flag itself has just been cleared.
    state.last_event = *was_scanning
                           ? "Scan stopped. Discovered Zelvo devices remain cached for the next connection step."
                           : "Stop request ignored because the system BLE adapter was already idle.";
    state.last_event += auto_connect_suffix(queue.size());
    if (write_failure) state.last_event += persistence_warning(*write_failure);
    return Changed{snapshot(state), std::move(queue)};
  });
  if (!changed) co_return fail(changed.error());
  spawn_auto_connect_tasks(*this, co_await asio::this_coro::executor, std::move(changed->queue));
  co_return std::move(changed->snapshot);
}

asio::awaitable<Result<BleScanSnapshot>> DeviceService::initialize() const {
  auto has_managed = with_ble_state([](const BleServiceState& state) { return !state.managed_device_ids.empty(); });
  if (!has_managed) co_return fail(has_managed.error());
  // With no managed device the adapter is not asked for and no scan begins.
  if (!*has_managed) co_return co_await ble_scan_snapshot();

  auto started = co_await start_scan(*this);
  if (!started) co_return fail(started.error());
  // A start that found a scan running began nothing of its own to stop.
  if (started->kind != ScanStart::Kind::ignored_already_scanning) {
    // The count comes from the snapshot taken in the same access that raised it, so a start
    // slipping in afterwards cannot be mistaken for this one. The task gets its own copy of the
    // service, as it runs on after this call returns.
    asio::co_spawn(co_await asio::this_coro::executor, stop_initial_scan(*this, started->snapshot.scan_request_count),
                   DetachedTaskEnd{"timed scan stop"});
  }
  co_return std::move(started->snapshot);
}

}  // namespace zelvo::device_service
