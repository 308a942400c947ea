#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "device_service/guarded.hpp"
#include "device_service/state.hpp"
#include "models/app_capabilities.hpp"
#include "platform/ble/central.hpp"
#include "platform/common/result.hpp"
#include "platform/shell/shell.hpp"

namespace zelvo::platform::runtime {
class AsyncMutex;
}

namespace zelvo::device_service {

// The common failure of everything that needs the state once its lock is unusable.
inline constexpr std::string_view kStateUnavailable = "BLE service state is unavailable";
inline constexpr std::string_view kAdapterStateUnavailable = "BLE adapter state is unavailable";

// Every time limit of the service, with the real values as defaults; tests pass
// milliseconds.
struct Limits {
  using Duration = std::chrono::steady_clock::duration;
  // How long the scan started by `initialize` runs before it is stopped.
  Duration initialize_scan_stop = std::chrono::seconds(3);
  // Link preparation: connecting, service discovery, and how long a new
  // listener is given to start the session before it is looked at.
  Duration connect = std::chrono::seconds(15);
  Duration discovery = std::chrono::seconds(10);
  Duration listener_ready = std::chrono::seconds(8);
  // The reply to Session::Start, whether link preparation or the listener sent it.
  Duration session_start_reply = std::chrono::seconds(5);
  // Each reply of the secure unlock (ChannelOpen, Prove).
  Duration unlock_reply = std::chrono::seconds(5);
  // A listener wakes up this often without notifications to notice a newer link.
  Duration listener_idle = std::chrono::seconds(5);
  // The adoption commands' own links: the filtered scan before the peripheral is
  // looked up, and each reply of their handshake and Auth exchanges.
  Duration adoption_scan_window = std::chrono::seconds(3);
  Duration adoption_reply = std::chrono::seconds(5);
  // A device's legacy reply buffers (text and MessagePack together) hold at most this.
  std::size_t legacy_reply_bytes = std::size_t{4} * 1024 * 1024;
  // A secure request's reply, and each staged-upload frame's acknowledgement,
  // counted from the completed write.
  Duration secure_reply = std::chrono::seconds(15);
  // Every sealed write made under the device's ordering lock, so that a hung
  // stack cannot hold the lock for ever.
  Duration secure_write = std::chrono::seconds(15);
  // One legacy text write (a plain command or one stage of a staged upload).
  Duration legacy_write = std::chrono::seconds(5);
  // Before a legacy write that follows a read given up unanswered: how long
  // the controller must have sent nothing, and the longest wait for that.
  Duration legacy_quiet = std::chrono::milliseconds(500);
  Duration legacy_quiet_max = std::chrono::seconds(3);
  // Before a secure request that follows one timed out or unreadable: how
  // long the Command characteristic must have been silent (counted from the
  // request at the earliest), and the longest wait for that. Secure replies
  // carry no request number, so a late one would pass for the next reply.
  Duration secure_quiet = std::chrono::milliseconds(500);
  Duration secure_quiet_max = std::chrono::seconds(3);
  // A legacy upload stage's acknowledgement, and how often it is looked for.
  Duration legacy_stage_ack = std::chrono::seconds(10);
  Duration legacy_ack_poll = std::chrono::milliseconds(25);
  // A quick command's one write; on the secure way also its wait for the
  // device's ordering lock.
  Duration quick_write = std::chrono::seconds(5);
  // A DeviceInfo read: the secret check of a request (made under the device's
  // send lock), the serial read of a reset, the unlock's read and the adoption
  // commands' reads on their own links.
  Duration device_info_read = std::chrono::seconds(5);
};

// The Bluetooth device service: the one state object the shell manages and hands
// to every Bluetooth command. Copies share the same handles (central, cached
// adapter, state, application handle, session-started marks, send locks), which
// live as long as the last copy; background tasks hold copies of their own.
//
// Flows talk to the central first, holding no lock, then apply their state
// change, sentence and snapshot in one hold of the state lock; background tasks
// are started and events emitted after that lock is released.
class DeviceService {
 public:
  // Reads the persisted managed devices (a missing or bad file leaves the
  // managed set empty) and restores one disconnected session per managed id.
  // `persistence_path` is the managed-device file, absent when the data
  // directory could not be resolved (nothing is then read or written).
  static DeviceService create(std::shared_ptr<platform::ble::Central> central,
                              std::optional<std::filesystem::path> persistence_path, Limits limits = {});

  // --- Shell
  // From now on snapshots can be emitted as events.
  void set_app_handle(platform::shell::AppHandlePtr handle);
  platform::shell::AppHandlePtr app_handle() const;
  // Sends "ble://snapshot" with a fresh snapshot to every window; does nothing
  // before set_app_handle or once the state is unusable; emit failures are ignored.
  void emit_snapshot() const;

  const std::optional<std::filesystem::path>& persistence_path() const;
  const Limits& limits() const;
  const std::shared_ptr<platform::ble::Central>& central() const;

  // --- State
  // The one way to change the state: runs `change` under the state lock and
  // answers its value, or kStateUnavailable without running it once the lock is
  // unusable. An exception escaping `change` makes the lock unusable for good.
  // `change` must be short: no device I/O, no waiting. A `change` that takes
  // the state as const is a reader and leaves the state's revision; any other
  // moves it.
  template <class F>
  auto with_ble_state(F&& change) const {
    if constexpr (std::is_invocable_v<F&, const BleServiceState&>) {
      return state_guard().with(kStateUnavailable,
                                [&](BleServiceState& state) -> decltype(auto) { return change(std::as_const(state)); });
    } else {
      return state_guard().with(kStateUnavailable, [&](BleServiceState& state) -> decltype(auto) {
        ++state.revision;
        return change(state);
      });
    }
  }

  // Devices whose Session::Start was answered with result 0 on the current link,
  // behind their own lock (taken after the state lock when both are needed).
  // Fails with kStateUnavailable once that lock is unusable.
  template <class F>
  auto with_session_started_ids(F&& change) const {
    return session_started_guard().with(kStateUnavailable, std::forward<F>(change));
  }

  // The device's asynchronous send lock, created on first use; held across one
  // whole secure request.
  Result<std::shared_ptr<platform::runtime::AsyncMutex>> v1_send_lock(const std::string& device_id) const;

  // The device's link-preparation lock, created on first use: one preparation
  // of a device runs at a time, a second caller waits for it and then finds
  // the link it set up.
  Result<std::shared_ptr<platform::runtime::AsyncMutex>> link_preparation_lock(const std::string& device_id) const;

  // The device's ordering lock, created on first use: held around the seal and
  // the write of every secure frame, so frames reach the device in the order
  // their counters were taken.
  Result<std::shared_ptr<platform::runtime::AsyncMutex>> secure_write_lock(const std::string& device_id) const;

  // --- Adapter and scanning
  // The primary adapter, looked up once and cached until it is lost (see
  // forget_lost_adapter); null when the system has no Bluetooth adapter.
  asio::awaitable<Result<std::shared_ptr<platform::ble::Adapter>>> primary_adapter() const;
  // After `adapter` failed a read: when the system lists no adapter any more
  // (it was unplugged, its driver went), the cached handle is let go, so the
  // next look-up finds the adapter again once it is back. Answers whether it was.
  asio::awaitable<Result<bool>> forget_lost_adapter(std::shared_ptr<platform::ble::Adapter> adapter) const;
  asio::awaitable<Result<std::shared_ptr<platform::ble::Adapter>>> get_adapter() const;

  asio::awaitable<Result<BleScanSnapshot>> start_ble_scan() const;
  asio::awaitable<Result<BleScanSnapshot>> stop_ble_scan() const;
  // With managed devices on record: a scan that is stopped limits().initialize_scan_stop
  // later, unless another scan has been started since. Otherwise: a rebuild and a snapshot.
  asio::awaitable<Result<BleScanSnapshot>> initialize() const;

  // --- Known devices
  // Rebuilds the session list from the adapter's peripherals and queues the
  // disconnected managed devices for auto-connect.
  asio::awaitable<Status> sync_known_devices() const;
  asio::awaitable<Result<BleScanSnapshot>> ble_scan_snapshot() const;
  // The same snapshot as the JSON text the page receives, encoded once per
  // state revision: an unchanged state is answered with the text already made.
  // A poller names the revision it holds (0: none): it is answered the snapshot
  // with a "revision" member, or, while the state is still at that revision,
  // only {"revision":…,"unchanged":true}.
  asio::awaitable<Result<std::shared_ptr<const std::string>>> ble_scan_snapshot_text(
      std::optional<std::uint64_t> held_revision = std::nullopt) const;
  // The short answer to a poller holding the current revision, given on the
  // spot (no task, no radio read) when nothing could have moved since the last
  // synchronisation settled: the radio's change count, its last reading and the
  // state all stand where that left them. None whenever a poll might find more.
  std::optional<std::shared_ptr<const std::string>> unchanged_snapshot_now(std::uint64_t held_revision) const;
  asio::awaitable<Result<std::vector<BleDeviceSession>>> list_known_devices() const;
  asio::awaitable<Result<std::int16_t>> read_device_rssi(std::string peripheral_id) const;

  // --- Connecting
  // One connect attempt (the connect command's and auto-connect's): one attempt
  // per device at a time, a new connection generation, the link prepared and
  // the listener running. Answers the snapshot taken with the last change; the
  // caller emits.
  asio::awaitable<Result<BleScanSnapshot>> connect_ble_device(std::string device_id) const;

  // --- Managed devices
  // Marks the device managed (and its session, if any), remembers the label as
  // its name and rewrites the managed-device file. No event.
  Status mark_device_adopted(const std::string& device_id, const std::optional<std::string>& label) const;

  // --- Capabilities
  // Records in the state whether an adapter exists (emptying the sessions when
  // none does) and answers it.
  asio::awaitable<Result<bool>> refresh_transport_ready() const;
  // Never fails: every error on the way counts as a missing adapter.
  asio::awaitable<models::AppCapabilities> app_capabilities() const;

 private:
  struct Shared;
  explicit DeviceService(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Guarded<BleServiceState>& state_guard() const;
  struct Memos;  // what spares an unchanged poll its work (snapshot_memo.hpp)
  Memos& memos() const;
  Guarded<SessionStartedMarks>& session_started_guard() const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace zelvo::device_service
