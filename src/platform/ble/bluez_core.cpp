/*
 * Keeps a mirror of the objects org.bluez exports and lets coroutines call the service or wait for
 * the mirror to reach a state. The bus thread connects, subscribes to signals and then asks for
 * the object list; the list and later signals change State under mutex_, and after the lock is
 * released check_watches() answers the waits that the change settled. call() and wait_for() run on
 * the caller's side: they post their bus work to that thread and suspend on a one-shot channel.
 * Reply, device removal, deadline and shutdown compete for that channel, and the first one wins.
 */
#include "platform/ble/bluez_core.hpp"

#include "platform/ble/glib_job.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/oneshot.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <utility>

namespace zelvo::platform::ble::bluez {

namespace {

constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kShutDownText = "the Bluetooth backend was shut down";
constexpr const char* kNotOnBusText = "BlueZ is not on the system bus";

// Converts a limit to the whole milliseconds GLib takes, kept between 1 and INT_MAX. The lower
// bound matters: 200 microseconds truncates to 0 and is raised to 1, and a negative limit can't
// turn into -1, which GDBus reads as its default timeout.
gint millis(BluezDuration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return static_cast<gint>(std::clamp<long long>(ms, 1, INT_MAX));
}

// The answer of one waiter, given once by whichever side comes first (the
// reply, a device's removal, a deadline or the shutdown).
template <class T>
class Once {
 public:
  explicit Once(runtime::OneShotSender<T> sender) : sender_(std::move(sender)) {}
  // Takes the sender out under the lock, so of several racing callers just one finds it and the
  // rest drop their value. Sending happens after unlocking, so whatever the send wakes doesn't run
  // while mutex_ is held.
  void fire(T value) {
    std::optional<runtime::OneShotSender<T>> taken;
    {
      std::lock_guard lock(mutex_);
      taken = std::exchange(sender_, std::nullopt);
    }
    if (taken) taken->send(std::move(value));
  }
  bool fired() const {
    std::lock_guard lock(mutex_);
    return !sender_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<runtime::OneShotSender<T>> sender_;
};

// Travels through GLib as a raw pointer from call() to call_done(), which deletes it; method and
// limit are kept for the wording of a timeout.
struct CallData {
  std::shared_ptr<Once<CallResult>> once;
  std::string method;
  BluezDuration limit;
};

// Runs on the bus thread when a call posted by call() completes, whether answered, failed or timed
// out. If the device's removal has already answered the waiter, the late reply is discarded by
// Once.
void call_done(GObject* source, GAsyncResult* result, gpointer user_data) {
  std::unique_ptr<CallData> data(static_cast<CallData*>(user_data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    CallError failure{error_name(error), error_text(error)};
    // GDBus's own timeout text is replaced by one that names the method and the limit; the error
    // name read above stays as it was.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) failure.text = silent_text(data->method, data->limit);
    g_error_free(error);
    data->once->fire(std::unexpected(std::move(failure)));
    return;
  }
  // The reply's reference passes to the Variant, which is why nothing is unreferenced here, unlike
  // the error above.
  data->once->fire(Variant::take(reply));
}

using glib::delete_job;
using glib::run_job;

}  // namespace

std::string removed_text(const std::string& device_id) { return "the device " + device_id + " was removed by BlueZ"; }

std::string silent_text(const std::string& method, BluezDuration limit) {
  return "BlueZ did not answer " + method + " within " + std::to_string(millis(limit)) + " ms";
}

// One wait on the mirror. check runs with mutex_ held and must therefore use the State it is
// given, since calling with_state() from it would lock the same mutex twice. fire is called
// without the lock. pending turns false once the waiter has its answer by another route, which
// lets the watch be dropped.
struct Core::Watch {
  std::function<std::optional<Status>(const State&)> check;
  std::function<void(Status)> fire;
  std::function<bool()> pending;
};

// The private context exists before the thread does, so work posted before the loop runs is queued
// in it and handled once the loop starts.
Core::Core(BluezOptions options) : options_(std::move(options)) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
}

Core::~Core() {
  shutdown();
  g_main_loop_unref(loop_);
  // Destroys the sources still attached (deadlines), which drops their waiters.
  g_main_context_unref(context_);
}

void Core::start() { thread_ = std::thread([this] { run_loop(); }); }

// Can be repeated: a second call finds shut_down set and no thread to join. The flag is set under
// the lock add_watch() takes, so a watch is either in the list swapped out here or is refused
// there; none can slip in between and stay unanswered.
void Core::shutdown() {
  std::vector<std::shared_ptr<Watch>> watches;
  {
    std::lock_guard lock(mutex_);
    if (!state_.shut_down) {
      state_.shut_down = true;
      for (auto& [path, link] : state_.links) end_link_locked(link);
      watches.swap(watches_);
    }
  }
  // Fired from a local list after unlocking, because a woken waiter may want to read the mirror.
  for (auto& w : watches) w->fire(fail(kShutDownText));
  if (thread_.joinable()) {
    // Quit from inside the loop: a quit before the loop runs would be lost.
    auto* loop = loop_;
    post([loop] { g_main_loop_quit(loop); });
    thread_.join();
  }
}

// Runs a job on the bus thread. From another thread it is queued in the context and this returns
// at once; on the bus thread itself, which owns the context, GLib runs the job directly before
// returning.
void Core::post(std::function<void()> job) {
  g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, run_job, new glib::Job(std::move(job)),
                             delete_job);
}

void Core::run_loop() {
  // GDBus delivers asynchronous results and signals to the context that was the thread default
  // when the operation began. Without this push they would go to the global default context
  // instead of this loop.
  g_main_context_push_thread_default(context_);
  connect_bus();
  g_main_loop_run(loop_);
  if (connection_) {
    // Unsubscribing comes before the close and the final drain, so the subscriptions are gone
    // before the connection is torn down.
    for (auto id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, id);
    subscriptions_.clear();
    // Closing completes the calls still out with an error, whose callbacks then
    // run below and release their waiters.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  }
  // Runs whatever is ready without blocking and stops when nothing is. Deadlines that aren't due
  // yet stay attached to the context.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  if (connection_) g_object_unref(connection_);
  connection_ = nullptr;
  if (startup_cancel_) g_object_unref(startup_cancel_);
  startup_cancel_ = nullptr;
  g_main_context_pop_thread_default(context_);
}

// Begins the connection and returns; the outcome arrives later in the callback, as on_connected()
// or found_absent(). Only looking up the address is synchronous, and a failure there reports
// absence directly.
void Core::connect_bus() {
  std::string address = options_.bus_address;
  if (address.empty()) {
    GError* error = nullptr;
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!found) {
      found_absent("no system bus address: " + error_text(error));
      g_error_free(error);
      return;
    }
    address = found;
    g_free(found);
  }
  startup_cancel_ = g_cancellable_new();
  // Bounds the connection attempt by cancelling it. That attempt is the only operation given this
  // cancellable, so a deadline that fires after a successful connection doesn't touch the object
  // listing, which has its own time limit.
  GSource* deadline = g_timeout_source_new(static_cast<guint>(millis(options_.limits.startup)));
  g_source_set_callback(
      deadline, [](gpointer c) -> gboolean {
        g_cancellable_cancel(G_CANCELLABLE(c));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(startup_cancel_), g_object_unref);
  // Attaching gives the context its own reference, so the local one is released right after. The
  // callback holds a reference to the cancellable, dropped when the source is destroyed.
  g_source_attach(deadline, context_);
  g_source_unref(deadline);

  // The message bus flag makes GDBus perform the Hello exchange that gives the connection its
  // unique name; a bus routes no other calls before that.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  g_dbus_connection_new_for_address(
      address.c_str(), flags, nullptr, startup_cancel_,
      [](GObject*, GAsyncResult* result, gpointer self) {
        auto* core = static_cast<Core*>(self);
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
        if (!connection) {
          // Only the deadline above cancels the attempt, so a cancelled error means the time ran
          // out and is worded that way.
          const bool late = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          core->found_absent(late ? "the system bus did not answer within " +
                                        std::to_string(millis(core->options_.limits.startup)) + " ms"
                                  : "cannot reach the system bus: " + error_text(error));
          g_error_free(error);
          return;
        }
        core->on_connected(connection);
      },
      this);
}

// Takes over the caller's reference to the connection, which run_loop() releases at the end.
void Core::on_connected(GDBusConnection* connection) {
  connection_ = connection;
  // With exit-on-close set, GDBus would end the whole process when the bus connection is lost.
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
  // Subscribing precedes list_objects() so that no change falls between the list and the first
  // signal. The member is left open here because both InterfacesAdded and InterfacesRemoved are
  // wanted.
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(connection_, kService, kObjectManager, nullptr,
                                                              nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                              signal_trampoline, this, nullptr));
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(connection_, kService, kProperties,
                                                              "PropertiesChanged", nullptr, nullptr,
                                                              G_DBUS_SIGNAL_FLAGS_NONE, signal_trampoline, this,
                                                              nullptr));
  // The last string filters on the signal's first argument, so the bus reports ownership changes
  // of org.bluez alone and not of every name.
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(
      connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      kService, G_DBUS_SIGNAL_FLAGS_NONE, signal_trampoline, this, nullptr));
  list_objects();
}

// Records that there is no usable BlueZ and empties the mirror. The report is made once in the
// life of the object, even if listing fails again later. loaded must be set before
// forget_everything(), whose check of the watches is what releases ready().
void Core::found_absent(const std::string& reason) {
  // Said before anyone waiting for the first object list is let go.
  if (!reported_absent_) {
    reported_absent_ = true;
    const auto text = "BlueZ does not answer on the system bus (" + reason + "): running without a Bluetooth adapter";
    if (options_.report_absent) {
      options_.report_absent(text);
    } else {
      log::err("ble", text);
    }
  }
  {
    std::lock_guard lock(mutex_);
    state_.loaded = true;
    state_.bluez_present = false;
  }
  forget_everything();
}

// Used at start-up and again whenever org.bluez gains an owner. The no-auto-start flag keeps the
// bus from launching the service, so an absent one shows up as an error and leads to
// found_absent().
void Core::list_objects() {
  g_dbus_connection_call(
      connection_, kService, "/", kObjectManager, "GetManagedObjects", nullptr,
      G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NO_AUTO_START, millis(options_.limits.startup), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer self) {
        auto* core = static_cast<Core*>(self);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
          const auto name = error_name(error);
          std::string reason = error_text(error);
          if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
            reason = "org.bluez is not on the bus";
          } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
            reason = silent_text("GetManagedObjects", core->options_.limits.startup);
          }
          g_error_free(error);
          core->found_absent(reason);
          return;
        }
        core->apply_object_list(reply);
        g_variant_unref(reply);
      },
      this);
}

// Replaces the mirror with a full GetManagedObjects reply while keeping what must outlive a
// relisting: the order numbers of known paths and the links of devices still present. The reply is
// parsed before the lock is taken, so readers are held up only for the swap.
void Core::apply_object_list(GVariant* reply) {
  // In the service's order: within one list that is the order first seen.
  std::vector<std::string> order;
  std::map<std::string, std::map<std::string, PropertyMap>> listed;
  GVariant* objects = g_variant_get_child_value(reply, 0);
  GVariantIter iter;
  const char* path = nullptr;
  GVariant* ifaces = nullptr;
  g_variant_iter_init(&iter, objects);
  // In these formats "&" borrows a string from the container and "@" returns a new reference, so
  // paths and names are copied and only the variants are released.
  while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &ifaces)) {
    order.emplace_back(path);
    auto& entry = listed[path];
    GVariantIter inner;
    const char* name = nullptr;
    GVariant* props = nullptr;
    g_variant_iter_init(&inner, ifaces);
    while (g_variant_iter_next(&inner, "{&s@a{sv}}", &name, &props)) {
      entry[name] = property_map(props);
      g_variant_unref(props);
    }
    g_variant_unref(ifaces);
  }
  g_variant_unref(objects);

  {
    std::lock_guard lock(mutex_);
    // A link ends if its path is missing from the list or is listed without Device1; ending it
    // closes its notification streams.
    for (auto it = state_.links.begin(); it != state_.links.end();) {
      if (listed.contains(it->first) && listed[it->first].contains(kDevice)) {
        ++it;
        continue;
      }
      end_link_locked(it->second);
      it = state_.links.erase(it);
    }
    std::map<std::string, ObjectEntry> next;
    for (const auto& p : order) {
      auto& entry = next[p];
      // Known paths keep their number and new ones take the next. With A, B and C at 0, 1 and 2
      // and next_order at 3, a list of A, C and D gives 0, 2 and 3. This has to read the old map,
      // so state_.objects is replaced only after the loop.
      const auto* old = state_.object(p);
      entry.order = old ? old->order : state_.next_order++;
      entry.interfaces = std::move(listed[p]);
    }
    state_.objects = std::move(next);
    // The list may show a different Connected value from the one last seen, so each device is
    // compared with its link just as after a signal.
    for (const auto& [p, entry] : state_.objects) {
      if (entry.find(kDevice)) device_changed_locked(p, nullptr);
    }
    state_.loaded = true;
    state_.bluez_present = true;
    ++state_.revision;
  }
  check_watches();
}

// Ends every link before dropping it, since the streams would otherwise not be closed explicitly.
// next_order is not reset, so objects that come back are numbered after all earlier ones.
void Core::forget_everything() {
  {
    std::lock_guard lock(mutex_);
    for (auto& [path, link] : state_.links) end_link_locked(link);
    state_.links.clear();
    state_.objects.clear();
    state_.discovering.clear();
    ++state_.revision;
  }
  check_watches();
}

void Core::signal_trampoline(GDBusConnection*, const char* sender, const char* path, const char* iface,
                             const char* member, GVariant* params, gpointer self) {
  static_cast<Core*>(self)->on_signal(sender, path, iface, member, params);
}

// Sorts signals by interface and member. The parameter types are checked before unpacking object
// and property signals, because g_variant_get() requires the value to match its format; signals of
// another shape are ignored.
void Core::on_signal(const char*, const char* path, const char* iface, const char* member, GVariant* params) {
  const std::string_view i(iface);
  const std::string_view m(member);
  if (i == "org.freedesktop.DBus" && m == "NameOwnerChanged") {
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (std::string_view(name) != kService) return;
    // An empty new owner means the name left the bus: the mirror is cleared. Otherwise an instance
    // has taken the name and its objects are listed afresh.
    if (*new_owner) {
      list_objects();
    } else {
      {
        std::lock_guard lock(mutex_);
        state_.bluez_present = false;
      }
      forget_everything();
    }
    return;
  }
  if (i == kObjectManager && m == "InterfacesAdded" && g_variant_is_of_type(params, G_VARIANT_TYPE("(oa{sa{sv}})"))) {
    const char* object = nullptr;
    GVariant* ifaces = nullptr;
    g_variant_get(params, "(&o@a{sa{sv}})", &object, &ifaces);
    on_interfaces_added(object, ifaces);
    g_variant_unref(ifaces);
  } else if (i == kObjectManager && m == "InterfacesRemoved" && g_variant_is_of_type(params, G_VARIANT_TYPE("(oas)"))) {
    const char* object = nullptr;
    GVariant* names = nullptr;
    g_variant_get(params, "(&o@as)", &object, &names);
    on_interfaces_removed(object, names);
    g_variant_unref(names);
  } else if (i == kProperties && m == "PropertiesChanged" && g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) {
    on_properties_changed(path, params);
  }
}

// Merges the announced interfaces into the object. A known path keeps its order number and its
// other interfaces, while each interface named in the signal gets its property map replaced as a
// whole.
void Core::on_interfaces_added(const std::string& path, GVariant* ifaces) {
  {
    std::lock_guard lock(mutex_);
    auto [it, fresh] = state_.objects.try_emplace(path);
    if (fresh) it->second.order = state_.next_order++;
    std::optional<PropertyMap> before;
    if (const auto* d = it->second.find(kDevice)) before = *d;
    GVariantIter iter;
    const char* name = nullptr;
    GVariant* props = nullptr;
    g_variant_iter_init(&iter, ifaces);
    bool device = false;
    while (g_variant_iter_next(&iter, "{&s@a{sv}}", &name, &props)) {
      it->second.interfaces[name] = property_map(props);
      device = device || std::string_view(name) == kDevice;
      g_variant_unref(props);
    }
    if (device) device_changed_locked(path, before ? &*before : nullptr);
    ++state_.revision;
  }
  check_watches();
}

// BlueZ removes interfaces, not paths, so an object leaves the mirror only with its last
// interface. Losing Device1 ends the link at once, and the check of the watches afterwards fails
// the calls that were made on behalf of that device.
void Core::on_interfaces_removed(const std::string& path, GVariant* names) {
  {
    std::lock_guard lock(mutex_);
    auto it = state_.objects.find(path);
    if (it != state_.objects.end()) {
      GVariantIter iter;
      const char* name = nullptr;
      g_variant_iter_init(&iter, names);
      while (g_variant_iter_next(&iter, "&s", &name)) {
        it->second.interfaces.erase(name);
        if (std::string_view(name) == kDevice) {
          if (auto link = state_.links.find(path); link != state_.links.end()) {
            end_link_locked(link->second);
            state_.links.erase(link);
          }
        }
        if (std::string_view(name) == kAdapter) state_.discovering.erase(path);
      }
      if (it->second.interfaces.empty()) state_.objects.erase(it);
      ++state_.revision;
    }
  }
  check_watches();
}

// Applies changed values first and then erases the invalidated names. Signals for a path the
// mirror doesn't hold change nothing.
void Core::on_properties_changed(const std::string& path, GVariant* params) {
  const char* iface = nullptr;
  GVariant* changed = nullptr;
  GVariant* invalidated = nullptr;
  g_variant_get(params, "(&s@a{sv}@as)", &iface, &changed, &invalidated);
  auto values = property_map(changed);
  // The Variant takes over the reference to invalidated, so only changed is released by hand.
  std::vector<std::string> dropped = strings_of(Variant::take(invalidated));
  g_variant_unref(changed);
  const std::string_view which(iface);
  {
    std::lock_guard lock(mutex_);
    auto it = state_.objects.find(path);
    if (it != state_.objects.end()) {
      auto& props = it->second.interfaces[iface];
      std::optional<PropertyMap> before;
      if (which == kDevice) before = props;
      for (auto& [k, v] : values) props[k] = v;
      for (const auto& k : dropped) props.erase(k);
      if (which == kDevice) device_changed_locked(path, &*before);
      if (which == kGattCharacteristic) {
        // The value is looked up in the signal and not in the stored properties; otherwise a
        // change to another property would deliver the old value again.
        if (auto v = values.find("Value"); v != values.end()) deliver_locked(path, v->second);
      }
      // A notification alone changes nothing a reader of the peripherals sees.
      if (which != kGattCharacteristic || values.size() != 1 || !values.contains("Value") || !dropped.empty()) {
        ++state_.revision;
      }
    }
  }
  check_watches();
}

// Compares the mirrored Connected property with the link's own flag and acts on the difference, so
// repeated signals with the same value do nothing. A missing Connected counts as false. An absent
// RSSI leaves last_rssi untouched. The link entry is created on first sight of the device.
void Core::device_changed_locked(const std::string& path, const PropertyMap*) {
  const auto* object = state_.object(path);
  if (!object) return;
  auto& link = state_.links[path];
  if (auto rssi = int16_of(object->property(kDevice, "RSSI"))) link.last_rssi = *rssi;
  const bool connected = bool_of(object->property(kDevice, "Connected")).value_or(false);
  if (connected && !link.connected) {
    // A new link: what an earlier one discovered and subscribed no longer holds.
    link.connected = true;
    ++link.links_up;
    link.services.clear();
    link.discovered.clear();
    link.subscribed.clear();
  } else if (!connected && link.connected) {
    end_link_locked(link);
  }
}

// Closing the senders is what ends the notification streams for their readers. services and
// discovered are left in place and are cleared when the next link comes up. Calling this on a link
// already down has no further effect.
void Core::end_link_locked(LinkState& link) {
  link.connected = false;
  link.subscribed.clear();
  for (auto& s : link.streams) s.close();
  link.streams.clear();
}

void Core::deliver_locked(const std::string& characteristic_path, const Variant& value) {
  // The device is the nearest ancestor object carrying Device1.
  std::string device = characteristic_path;
  // Cuts one path segment per round: /org/bluez/hci0/dev_X/service1/char2 becomes
  // .../dev_X/service1 and then .../dev_X, where Device1 is found. If no ancestor is a device the
  // path ends up empty, no link matches and the value is dropped.
  while (!device.empty() && !state_.has(device, kDevice)) {
    const auto slash = device.rfind('/');
    device = slash == std::string::npos || slash == 0 ? std::string{} : device.substr(0, slash);
  }
  auto link = state_.links.find(device);
  if (link == state_.links.end() || !link->second.subscribed.contains(characteristic_path)) return;
  const auto* object = state_.object(characteristic_path);
  auto uuid = object ? string_of(object->property(kGattCharacteristic, "UUID")) : std::nullopt;
  if (!uuid) return;
  std::string lower = *uuid;
  // Going through unsigned char matters because tolower() is undefined for negative values other
  // than EOF.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const Bytes bytes = bytes_of(value.get());
  // Each stream gets its own copy. Those whose reader has gone are removed here; any other outcome
  // of try_send keeps the stream. This runs under the mirror's lock, so it must not wait for a
  // slow reader.
  std::erase_if(link->second.streams, [&](runtime::MpscSender<Notification>& s) {
    return s.try_send(Notification{lower, bytes}) == runtime::TrySend::closed;
  });
}

// Checks and registers under one lock, so a change can't fall between the two and be missed. A
// condition that already holds, or a shutdown, is answered immediately on the caller's thread and
// the watch is never stored.
void Core::add_watch(std::shared_ptr<Watch> watch) {
  std::optional<Status> now;
  {
    std::lock_guard lock(mutex_);
    // Watches answered by a reply or a deadline aren't unregistered at that moment; they are swept
    // out here and in check_watches().
    std::erase_if(watches_, [](const auto& w) { return !w->pending(); });
    if (state_.shut_down) {
      now = fail(kShutDownText);
    } else {
      now = watch->check(state_);
      if (!now) watches_.push_back(watch);
    }
  }
  if (now) watch->fire(std::move(*now));
}

// Collects the settled watches under the lock and fires them after releasing it, so fire can lead
// to code that locks the mirror. A watch whose check has no answer yet stays for the next change.
void Core::check_watches() {
  std::vector<std::pair<std::shared_ptr<Watch>, Status>> answered;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(watches_, [&](const std::shared_ptr<Watch>& w) {
      if (!w->pending()) return true;
      auto outcome = w->check(state_);
      if (!outcome) return false;
      answered.emplace_back(w, std::move(*outcome));
      return true;
    });
  }
  for (auto& [w, outcome] : answered) w->fire(std::move(outcome));
}

asio::awaitable<void> Core::ready() {
  std::function<std::optional<Status>(const State&)> loaded = [](const State& s) -> std::optional<Status> {
    if (s.loaded) return Status{};
    return std::nullopt;
  };
  // The start-up has deadlines of its own; this one only keeps the wait bounded.
  (void)co_await wait_for(std::move(loaded), 2 * options_.limits.startup, "BlueZ did not list its objects in time");
}

asio::awaitable<CallResult> Core::call(std::string path, const char* iface, const char* method, Variant params,
                                       BluezDuration limit, std::string device) {
  auto [sender, receiver] = runtime::oneshot<CallResult>();
  auto once = std::make_shared<Once<CallResult>>(std::move(sender));
  if (!device.empty()) {
    // The address is read now because it can't be looked up once the device is gone; the check
    // below needs it for its message. Without an Address property the path stands in.
    const auto id = with_state([&](const State& s) -> std::optional<std::string> {
      const auto* o = s.object(device);
      if (!o || !o->find(kDevice)) return std::nullopt;
      return string_of(o->property(kDevice, "Address")).value_or(device);
    });
    if (!id) co_return std::unexpected(CallError{"", removed_text(device)});
    auto watch = std::make_shared<Watch>();
    // This watch can only fail the call, never complete it. A removal between the lookup above and
    // add_watch() is still caught, since add_watch() runs the check at once.
    watch->check = [device, id = *id](const State& s) -> std::optional<Status> {
      if (!s.has(device, kDevice)) return fail(removed_text(id));
      return std::nullopt;
    };
    watch->fire = [once](Status outcome) { once->fire(std::unexpected(CallError{"", outcome.error()})); };
    watch->pending = [once] { return !once->fired(); };
    add_watch(std::move(watch));
  }
  auto self = shared_from_this();
  // The job runs later on another thread, so it owns copies of the strings and a reference to the
  // Core. connection_ belongs to the bus thread, which is why its null check is made inside the
  // job and not before posting.
  post([self, once, path = std::move(path), iface = std::string(iface), method = std::string(method),
        params = std::move(params), limit] {
    if (!self->connection_) {
      once->fire(std::unexpected(CallError{"", kNotOnBusText}));
      return;
    }
    g_dbus_connection_call(self->connection_, kService, path.c_str(), iface.c_str(), method.c_str(), params.get(),
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, millis(limit), nullptr, call_done,
                           new CallData{once, method, limit});
  });
  auto answer = co_await receiver.recv();
  // An empty answer means every holder of the Once was destroyed without firing, for example a job
  // dropped together with its context.
  if (!answer) co_return std::unexpected(CallError{"", kShutDownText});
  co_return std::move(*answer);
}

asio::awaitable<Status> Core::wait_for(std::function<std::optional<Status>(const State&)> check, BluezDuration limit,
                                       std::string timeout_text) {
  auto [sender, receiver] = runtime::oneshot<Status>();
  auto once = std::make_shared<Once<Status>>(std::move(sender));
  auto watch = std::make_shared<Watch>();
  watch->check = std::move(check);
  watch->fire = [once](Status s) { once->fire(std::move(s)); };
  watch->pending = [once] { return !once->fired(); };
  add_watch(std::move(watch));
  // No timer is needed if add_watch() has already answered, which includes the case of a shutdown.
  if (!once->fired()) {
    auto* context = context_;
    post([once, limit, context, text = std::move(timeout_text)] {
      GSource* deadline = g_timeout_source_new(static_cast<guint>(millis(limit)));
      // The timer isn't cancelled when the wait ends early; it fires later into a Once that is
      // already spent, which ignores it.
      g_source_set_callback(deadline, run_job, new glib::Job([once, text] { once->fire(fail(text)); }),
                            delete_job);
      g_source_attach(deadline, context);
      g_source_unref(deadline);
    });
  }
  auto answer = co_await receiver.recv();
  if (!answer) co_return fail(kShutDownText);
  co_return std::move(*answer);
}

}  // namespace zelvo::platform::ble::bluez
