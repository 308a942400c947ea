/*
 * Builds the service object and gives access to its guarded parts: the state, the cached adapter,
 * the per-device asynchronous locks and the memos. A state is filled from the managed-device file
 * before anything is shared; from then on each copy of the service reaches the same block through
 * its pointer. Access to guarded data answers a failed result once a lock is unusable, so results
 * are checked before they are dereferenced. Calls to the central are awaited between lock holds,
 * never inside one.
 */
#include "device_service/device_service.hpp"

#include <unordered_map>

#include "device_service/persistence.hpp"
#include "device_service/snapshot_memo.hpp"
#include "models/ble_scan_snapshot.hpp"
#include "platform/runtime/async_mutex.hpp"

namespace zelvo::device_service {

namespace ble = platform::ble;

namespace {

constexpr std::string_view kSnapshotEvent = "ble://snapshot";

std::string startup_sentence(std::size_t restored) {
  if (restored == 0) return "BLE skeleton initialized. No native adapter is attached yet.";
  return "Loaded " + std::to_string(restored) + " cached managed device(s). Waiting for auto-connect.";
}

}  // namespace

// The central, the limits and the path carry no lock because create sets them before the first
// DeviceService exists and they are only read afterwards. Each Guarded member has its own lock, so
// a look at the adapter does not wait for the state.
struct DeviceService::Shared {
  std::shared_ptr<ble::Central> central;
  Limits limits;
  std::optional<std::filesystem::path> persistence_path;  // a copy of the state's, readable without the lock

  Guarded<std::shared_ptr<ble::Adapter>> adapter;
  Guarded<BleServiceState> state;
  Guarded<platform::shell::AppHandlePtr> app_handle;
  Guarded<SessionStartedMarks> session_started_device_ids;
  // The three lock maps gain an entry when a device id is first asked for, and entries are not
  // erased. Dropping one while a coroutine still held its mutex would hand the next caller a
  // different mutex, and both would run at once.
  Guarded<std::unordered_map<std::string, std::shared_ptr<platform::runtime::AsyncMutex>>> v1_send_locks;
  Guarded<std::unordered_map<std::string, std::shared_ptr<platform::runtime::AsyncMutex>>> secure_write_locks;
  Guarded<std::unordered_map<std::string, std::shared_ptr<platform::runtime::AsyncMutex>>> link_preparation_locks;
  Memos memos;

  explicit Shared(BleServiceState initial) : state(std::move(initial)) {}
};

DeviceService DeviceService::create(std::shared_ptr<ble::Central> central,
                                    std::optional<std::filesystem::path> persistence_path, Limits limits) {
  BleServiceState state;
  // A bad file counts as no file: the service starts with nothing managed and
  // the next write replaces it.
  if (auto loaded = load_persisted_state(persistence_path); loaded && *loaded) {
    state.managed_device_ids.insert((*loaded)->managed_device_ids.begin(), (*loaded)->managed_device_ids.end());
    state.managed_device_names.insert((*loaded)->managed_device_names.begin(), (*loaded)->managed_device_names.end());
  }
  // Turns the stored name-to-id map round for the session list. When two names point at one id,
  // try_emplace keeps whichever the iteration meets first; an id without a name gets a placeholder
  // session with no name.
  std::unordered_map<std::string, std::string> name_of;
  for (const auto& [name, id] : state.managed_device_names) name_of.try_emplace(id, name);
  for (const auto& id : state.managed_device_ids) {
    auto name = name_of.find(id);
    state.sessions.push_back(managed_placeholder_session(
        id, name == name_of.end() ? std::nullopt : std::optional<std::string>(name->second)));
  }
  state.last_event = startup_sentence(state.sessions.size());
  // Copied, not moved, because the shared block needs the same path below.
  state.persistence_path = persistence_path;

  auto shared = std::make_shared<Shared>(std::move(state));
  shared->central = std::move(central);
  shared->limits = limits;
  shared->persistence_path = std::move(persistence_path);
  return DeviceService(std::move(shared));
}

void DeviceService::set_app_handle(platform::shell::AppHandlePtr handle) {
  (void)shared_->app_handle.with("", [&](auto& stored) { stored = std::move(handle); });
}

platform::shell::AppHandlePtr DeviceService::app_handle() const {
  // Copies the pointer out, so the caller uses the handle with the lock released. An unusable lock
  // and a handle not yet set both come out as null.
  auto handle = shared_->app_handle.with("", [](const auto& stored) { return stored; });
  return handle ? *handle : nullptr;
}

void DeviceService::emit_snapshot() const {
  auto handle = app_handle();
  if (!handle) return;
  // The const parameter selects the reader branch of with_ble_state. A mutable one would raise the
  // revision with every emitted event, and pollers would take each emission for a change.
  auto taken = with_ble_state([](const BleServiceState& state) { return snapshot(state); });
  if (!taken) return;
  (void)handle->emit(kSnapshotEvent, models::to_json(*taken));
}

const std::optional<std::filesystem::path>& DeviceService::persistence_path() const {
  return shared_->persistence_path;
}

const Limits& DeviceService::limits() const { return shared_->limits; }

const std::shared_ptr<ble::Central>& DeviceService::central() const { return shared_->central; }

Guarded<BleServiceState>& DeviceService::state_guard() const { return shared_->state; }

DeviceService::Memos& DeviceService::memos() const { return shared_->memos; }

Guarded<SessionStartedMarks>& DeviceService::session_started_guard() const {
  return shared_->session_started_device_ids;
}

namespace {

using DeviceLocks = Guarded<std::unordered_map<std::string, std::shared_ptr<platform::runtime::AsyncMutex>>>;

Result<std::shared_ptr<platform::runtime::AsyncMutex>> device_lock(DeviceLocks& locks, const std::string& device_id) {
  return locks.with(kStateUnavailable, [&](auto& map) {
    // A new id yields a null pointer, filled within the same hold, so two first callers get the
    // same mutex. The caller receives shared ownership and waits on it after the map's lock is
    // released.
    auto& lock = map[device_id];
    if (!lock) lock = std::make_shared<platform::runtime::AsyncMutex>();
    return lock;
  });
}

}  // namespace

Result<std::shared_ptr<platform::runtime::AsyncMutex>> DeviceService::v1_send_lock(const std::string& device_id) const {
  return device_lock(shared_->v1_send_locks, device_id);
}

Result<std::shared_ptr<platform::runtime::AsyncMutex>> DeviceService::secure_write_lock(
    const std::string& device_id) const {
  return device_lock(shared_->secure_write_locks, device_id);
}

Result<std::shared_ptr<platform::runtime::AsyncMutex>> DeviceService::link_preparation_lock(
    const std::string& device_id) const {
  return device_lock(shared_->link_preparation_locks, device_id);
}

asio::awaitable<Result<std::shared_ptr<ble::Adapter>>> DeviceService::primary_adapter() const {
  // Two layers: the outer result fails when the lock is unusable, the inner pointer is null when
  // nothing is cached. A system without an adapter stores null as well, so the next call
  // enumerates again.
  auto cached = shared_->adapter.with(kAdapterStateUnavailable, [](const auto& adapter) { return adapter; });
  if (!cached) co_return fail(cached.error());
  if (*cached) co_return *cached;

  auto listed = co_await shared_->central->adapters();
  if (!listed) co_return fail("Unable to enumerate BLE adapters: " + listed.error());
  std::shared_ptr<ble::Adapter> first = listed->empty() ? nullptr : listed->front();
  auto stored = shared_->adapter.with(kAdapterStateUnavailable, [&](auto& adapter) { adapter = first; });
  if (!stored) co_return fail(stored.error());
  co_return first;
}

// Every test that does not hold answers none, which sends the poller to the full path. With held
// revision 7, a radio count of 42 equal to the kept reading's, a rebuild settled on that reading
// at revision 7 and the state still at 7, the short text is returned; a state at 8 gives none.
std::optional<std::shared_ptr<const std::string>> DeviceService::unchanged_snapshot_now(std::uint64_t held_revision) const {
  auto cached = shared_->adapter.with(kAdapterStateUnavailable, [](const auto& adapter) { return adapter; });
  if (!cached || !*cached) return std::nullopt;
  const auto count = (*cached)->change_count();
  if (!count) return std::nullopt;
  // What sync_known_devices would find: the kept reading is the radio's latest,
  // and a rebuild from it left the state at this revision untouched.
  auto settled = memos().sync.with("", [&](const SyncMemo& m) -> std::optional<std::uint64_t> {
    // A reading newer than the one last rebuilt from fails the comparison with settled_on, and an
    // unset settled_on is refused before it can be compared.
    if (!m.reading || m.reading->change_count != *count || !m.settled_on || m.settled_on != m.reading->discovery) {
      return std::nullopt;
    }
    return m.settled_revision;
  });
  if (!settled || !*settled || **settled != held_revision) return std::nullopt;
  // The state may have moved since the rebuild settled, so its own revision is checked too. The
  // lambda must take the state as const: otherwise the revision would be raised before the
  // comparison, and a held 7 would meet 8.
  auto current = with_ble_state([&](const BleServiceState& state) { return state.revision == held_revision; });
  if (!current || !*current) return std::nullopt;
  return std::make_shared<const std::string>(unchanged_since(held_revision));
}

asio::awaitable<Result<bool>> DeviceService::forget_lost_adapter(std::shared_ptr<ble::Adapter> adapter) const {
  auto listed = co_await shared_->central->adapters();
  if (!listed) co_return fail("Unable to enumerate BLE adapters: " + listed.error());
  if (!listed->empty()) co_return false;
  auto forgotten = shared_->adapter.with(kAdapterStateUnavailable, [&](auto& cached) {
    // Another coroutine may have cached a different handle during the await; only the one that
    // failed is dropped. The answer is true either way, since it tells that the system lists no
    // adapter.
    if (cached == adapter) cached = nullptr;
  });
  if (!forgotten) co_return fail(forgotten.error());
  co_return true;
}

asio::awaitable<Result<std::shared_ptr<ble::Adapter>>> DeviceService::get_adapter() const {
  co_return co_await primary_adapter();
}

Status DeviceService::mark_device_adopted(const std::string& device_id, const std::optional<std::string>& label) const {
  // The lambda returns nothing, so the status fails only when the state lock is unusable. A failed
  // file write still counts as success here and shows only in the last event. A device without a
  // session is persisted all the same.
  return with_ble_state([&](BleServiceState& state) {
    if (auto* session = find_session(state, device_id)) session->status = BleDeviceStatus::managed;
    auto write_failure = persist_managed_device(state, device_id, label, true);
    state.last_event = "Device " + label.value_or(device_id) + " adopted and registered as managed.";
    // The sentence replaces the last event, but a failed write must stay visible.
    if (write_failure) state.last_event += persistence_warning(*write_failure);
  });
}

}  // namespace zelvo::device_service
