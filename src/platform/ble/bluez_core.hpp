#pragma once

// The BlueZ central's engine: its D-Bus connection on a thread of its own, the
// mirror of org.bluez's objects kept current from signals, bounded calls, and
// waits on the mirror. The adapter and peripheral handles (bluez_central.cpp)
// are thin views over it.

#include "platform/ble/bluez_central.hpp"
#include "platform/ble/bluez_variant.hpp"
#include "platform/runtime/mpsc.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::platform::ble::bluez {

inline constexpr const char* kService = "org.bluez";
inline constexpr const char* kAdapter = "org.bluez.Adapter1";
inline constexpr const char* kDevice = "org.bluez.Device1";
inline constexpr const char* kGattService = "org.bluez.GattService1";
inline constexpr const char* kGattCharacteristic = "org.bluez.GattCharacteristic1";

struct ObjectEntry {
  std::uint64_t order = 0;  // when the mirror first saw it
  std::map<std::string, PropertyMap> interfaces;

  const PropertyMap* find(const std::string& iface) const {
    auto it = interfaces.find(iface);
    return it == interfaces.end() ? nullptr : &it->second;
  }
  Variant property(const std::string& iface, const std::string& name) const {
    const auto* props = find(iface);
    if (!props) return {};
    auto it = props->find(name);
    return it == props->end() ? Variant{} : it->second;
  }
};

struct DiscoveredCharacteristic {
  Characteristic characteristic;
  std::string path;
};

// What the backend itself keeps per device, beyond BlueZ's properties.
struct LinkState {
  bool connected = false;
  std::uint64_t links_up = 0;                      // counts links that came up
  std::vector<Service> services;                   // the last discovery
  std::vector<DiscoveredCharacteristic> discovered;
  std::set<std::string> subscribed;                // characteristic paths
  std::vector<runtime::MpscSender<Notification>> streams;
  std::optional<std::int16_t> last_rssi;           // kept when BlueZ drops the property
};

struct State {
  bool loaded = false;       // the first object list arrived, or BlueZ was found absent
  bool bluez_present = false;
  bool shut_down = false;
  std::map<std::string, ObjectEntry> objects;
  std::map<std::string, LinkState> links;          // by device path
  // Connect calls of ours BlueZ may still be carrying out (not answered by
  // BlueZ itself yet), by device path: a disconnect then cancels them even
  // though no link is up.
  std::map<std::string, std::uint32_t> connects_pending;
  std::set<std::string> discovering;               // adapters whose discovery we started
  std::uint64_t next_order = 0;
  // Moves with every change a reader of the peripherals could see (not with
  // notifications): the adapter's change count.
  std::uint64_t revision = 0;

  const ObjectEntry* object(const std::string& path) const {
    auto it = objects.find(path);
    return it == objects.end() ? nullptr : &it->second;
  }
  bool has(const std::string& path, const std::string& iface) const {
    const auto* o = object(path);
    return o && o->find(iface);
  }
};

struct CallError {
  std::string name;  // the D-Bus error name, empty for local failures
  std::string text;
};
using CallResult = std::expected<Variant, CallError>;

class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(BluezOptions options);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Starts the bus thread; it connects and lists org.bluez's objects.
  void start();
  // Ends every stream and wait, closes the connection and joins the bus thread.
  // Never called on the bus thread.
  void shutdown();

  const BluezLimits& limits() const { return options_.limits; }

  // Waits until the first object list arrived or BlueZ was found absent.
  asio::awaitable<void> ready();

  // A call to org.bluez, bounded by `limit`. When `device` names a device path,
  // that device disappearing fails the call at once.
  asio::awaitable<CallResult> call(std::string path, const char* iface, const char* method, Variant params,
                                   BluezDuration limit, std::string device = std::string());

  // Waits until `check`, run against the mirror now and after every change,
  // answers; fails with `timeout_text` once `limit` has passed.
  asio::awaitable<Status> wait_for(std::function<std::optional<Status>(const State&)> check, BluezDuration limit,
                                   std::string timeout_text);

  // Reads or changes the mirror under its lock (never waits inside).
  template <class F>
  auto with_state(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(state_);
  }
  template <class F>
  auto with_state_mut(F&& f) {
    std::lock_guard lock(mutex_);
    return f(state_);
  }

 private:
  struct Watch;
  struct Pending;

  void post(std::function<void()> job);
  void run_loop();
  void connect_bus();
  void on_connected(GDBusConnection* connection);
  void found_absent(const std::string& reason);
  void list_objects();
  void apply_object_list(GVariant* reply);
  void forget_everything();
  void on_signal(const char* sender, const char* path, const char* iface, const char* member, GVariant* params);
  void on_interfaces_added(const std::string& path, GVariant* ifaces);
  void on_interfaces_removed(const std::string& path, GVariant* ifaces);
  void on_properties_changed(const std::string& path, GVariant* params);

  // Under the lock: follows a device's Connected, RSSI and removal.
  void device_changed_locked(const std::string& path, const PropertyMap* before);
  void end_link_locked(LinkState& link);
  void deliver_locked(const std::string& characteristic_path, const Variant& value);
  // Evaluates the watches against the mirror; call after every change, unlocked.
  void check_watches();
  void add_watch(std::shared_ptr<Watch> watch);

  static void signal_trampoline(GDBusConnection*, const char* sender, const char* path, const char* iface,
                                const char* member, GVariant* params, gpointer self);

  BluezOptions options_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;

  // Bus-thread only.
  GDBusConnection* connection_ = nullptr;
  GCancellable* startup_cancel_ = nullptr;
  std::vector<guint> subscriptions_;
  bool reported_absent_ = false;

  mutable std::mutex mutex_;  // guards the fields below
  State state_;
  std::vector<std::shared_ptr<Watch>> watches_;
};

// "the device AA:BB:… was removed by BlueZ"
std::string removed_text(const std::string& device_id);
// "BlueZ did not answer Connect within 200 ms"
std::string silent_text(const std::string& method, BluezDuration limit);

}  // namespace zelvo::platform::ble::bluez
