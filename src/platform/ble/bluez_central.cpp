/*
 * Drives Bluetooth LE through BlueZ over D-Bus behind the central, adapter and peripheral
 * interfaces. The central starts a Core that mirrors BlueZ's objects in a State; adapters and
 * peripherals are light handles sharing that Core and naming an object path. Queries read State
 * inside a with_state lambda and copy out what they need, while commands call BlueZ and, where its
 * reply is not proof enough, wait for State to show the effect. A device is used in order:
 * connect, discover_services, then read, write or subscribe, which look characteristics up in what
 * discovery stored in the link.
 */
#include "platform/ble/bluez_central.hpp"

#include "platform/ble/bluez_core.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

namespace zelvo::platform::ble {

namespace {

using bluez::CallResult;
using bluez::Core;
using bluez::State;
using bluez::Variant;
using bluez::kDevice;
using bluez::kGattCharacteristic;
using bluez::kGattService;

using Check = std::function<std::optional<Status>(const State&)>;

std::string not_connected_text() { return "peripheral is not connected"; }

// UUIDs are stored and compared in lower case, so both sides of a comparison go through here. The
// unsigned char parameter matters: tolower is undefined for negative char values.
std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// "/org/bluez/hci0" gives "hci0"; text without a slash comes back whole.
std::string last_component(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string switched_off_text(const std::string& adapter_path) {
  return "the Bluetooth adapter " + last_component(adapter_path) + " is switched off";
}

// Keeps the error's text and drops its name, so callers that tolerate certain BlueZ errors must
// test the name first.
Status status_of(const CallResult& r) {
  if (r) return {};
  return fail(r.error().text);
}

// Flags outside this list are ignored, and none at all gives 0.
std::uint8_t property_bits(const std::vector<std::string>& flags) {
  std::uint8_t bits = 0;
  for (const auto& f : flags) {
    if (f == "broadcast") bits |= property::broadcast;
    if (f == "read") bits |= property::read;
    if (f == "write-without-response") bits |= property::write_without_response;
    if (f == "write") bits |= property::write;
    if (f == "notify") bits |= property::notify;
    if (f == "indicate") bits |= property::indicate;
  }
  return bits;
}

// An a{sv} of one string, one boolean and, when given, a list of strings.
Variant options_dict(std::initializer_list<std::pair<const char*, GVariant*>> entries) {
  // Adding under "{sv}" sinks a floating value, so entries may be passed straight from
  // g_variant_new_* without an unref.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [key, value] : entries) g_variant_builder_add(&builder, "{sv}", key, value);
  return Variant::take(g_variant_builder_end(&builder));
}

// The tuple sinks floating children and takes a reference of its own to others, so a Variant whose
// get() is passed in still owns its value afterwards.
Variant tuple_of(std::initializer_list<GVariant*> items) {
  std::vector<GVariant*> children(items);
  return Variant::take(g_variant_new_tuple(children.data(), children.size()));
}

// The adapter a device belongs to, and whether it is powered.
std::optional<std::string> adapter_off(const State& s, const std::string& device_path) {
  // Only an adapter that is known and not powered is reported. With the device, its Adapter
  // property or the adapter object missing the answer is nullopt, which callers read as no
  // objection.
  const auto* device = s.object(device_path);
  if (!device) return std::nullopt;
  const auto adapter = bluez::string_of(device->property(kDevice, "Adapter"));
  if (!adapter) return std::nullopt;
  const auto* a = s.object(*adapter);
  if (!a) return std::nullopt;
  const bool powered = bluez::bool_of(a->property(bluez::kAdapter, "Powered")).value_or(false);
  if (powered) return std::nullopt;
  return switched_off_text(*adapter);
}

// The receiving end of a channel whose sender BluezPeripheral::notifications() leaves in the
// link's list of streams.
class BluezStream final : public NotificationStream {
 public:
  explicit BluezStream(runtime::MpscReceiver<Notification> receiver) : receiver_(std::move(receiver)) {}
  asio::awaitable<std::optional<Notification>> next() override { return receiver_.recv(); }
  asio::awaitable<Result<std::optional<Notification>>> next_for(std::chrono::steady_clock::duration limit) override {
    return receiver_.recv_for(limit);
  }

 private:
  runtime::MpscReceiver<Notification> receiver_;
};

// Keeps no device state of its own: each answer is looked up in the shared State by object path.
// Several objects for one device therefore agree, which matters because
// BluezAdapter::peripherals() makes new ones on each call.
class BluezPeripheral final : public Peripheral {
 public:
  BluezPeripheral(std::shared_ptr<Core> core, std::string path, std::string id)
      : core_(std::move(core)), path_(std::move(path)), id_(std::move(id)) {}

  std::string id() const override { return id_; }

  asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() override {
    // An empty optional means BlueZ no longer lists the device; it is not reported as an error.
    co_return core_->with_state([&](const State& s) -> std::optional<PeripheralProperties> {
      const auto* o = s.object(path_);
      if (!o || !o->find(kDevice)) return std::nullopt;
      return read_properties(*o, s);
    });
  }

  asio::awaitable<Result<bool>> is_connected() override {
    co_return core_->with_state([&](const State& s) {
      auto link = s.links.find(path_);
      // Both tests are needed: the link entry is kept in a map apart from the objects, so finding
      // one does not show that the device object still exists.
      return s.has(path_, kDevice) && link != s.links.end() && link->second.connected;
    });
  }

  asio::awaitable<Status> connect() override {
    // Copied into the coroutine frame, here and in the other methods that wait, so what runs after
    // a co_await does not read the members of a peripheral the caller may have dropped meanwhile.
    auto core = core_;
    const auto path = path_;
    const auto id = id_;
    std::uint64_t ups_before = 0;
    // Three outcomes: a failure refuses, a success means the link is already up, and nullopt means
    // BlueZ has to be asked.
    auto refused = core->with_state([&](const State& s) -> std::optional<Status> {
      if (!s.has(path, kDevice)) return fail(bluez::removed_text(id));
      if (auto off = adapter_off(s, path)) return fail(*off);
      if (auto link = s.links.find(path); link != s.links.end()) {
        if (link->second.connected) return Status{};
        // Taken before the call so that the wait below can tell a new link from an earlier one.
        // With no link entry yet it stays 0.
        ups_before = link->second.links_up;
      }
      return std::nullopt;
    });
    // Covers the success case too, so connecting a connected device returns here without a D-Bus
    // call.
    if (refused) co_return *refused;
    // Named locals throughout: g++ 12 destroys lambda and braced temporaries
    // inside a co_await expression twice.
    const Variant none;
    // Marked until BlueZ itself answers: a caller that gives up first (its
    // limit ends this wait, or ours runs out) leaves BlueZ still connecting,
    // and it would bring the link up later behind the caller's back. The next
    // disconnect cancels it.
    core->with_state_mut([&](State& s) { ++s.connects_pending[path]; });
    auto answer = co_await core->call(path, kDevice, "Connect", none, core->limits().connect, path);
    // Any other error name, such as one for a wait that ran out, does not show that BlueZ has
    // finished with the attempt, so the mark stays for disconnect() to find.
    if (answer || answer.error().name.starts_with("org.bluez.")) {
      core->with_state_mut([&](State& s) {
        // The entry counts overlapping connects and goes when the last one is answered. It may
        // already be missing, since disconnect() erases it whole while a Connect is still waiting.
        auto pending = s.connects_pending.find(path);
        if (pending != s.connects_pending.end() && --pending->second == 0) s.connects_pending.erase(pending);
      });
    }
    // AlreadyConnected is not a failure here; it goes on to the same wait as a plain success.
    if (!answer && answer.error().name != "org.bluez.Error.AlreadyConnected") co_return status_of(answer);
    // A link that came up and already went down again still answers the
    // connect; the next step finds it down.
    Check up = [path, id, ups_before](const State& s) -> std::optional<Status> {
      if (!s.has(path, kDevice)) return fail(bluez::removed_text(id));
      // Compares the count instead of the connected flag. With links_up at 2 before the call, a
      // link that came up and dropped again leaves 3, and 3 > 2 still ends the wait; testing the
      // flag would wait until the limit.
      if (auto link = s.links.find(path); link != s.links.end() && link->second.links_up > ups_before) return Status{};
      return std::nullopt;
    };
    co_return co_await core->wait_for(std::move(up), core->limits().call,
                                      "BlueZ answered Connect but " + id + " did not report a connection");
  }

  asio::awaitable<Status> disconnect() override {
    auto core = core_;
    const auto path = path_;
    const auto id = id_;
    // Captures the path by value because the check built from it below is handed to wait_for and
    // must not refer to this object.
    auto linked = [path](const State& s) {
      auto link = s.links.find(path);
      return s.has(path, kDevice) && link != s.links.end() && link->second.connected;
    };
    // A Connect still pending is cancelled by Disconnect on the device object.
    const bool connecting = core->with_state_mut([&](State& s) {
      // The erase comes first so that the mark goes even when the device object has vanished. It
      // drops the whole count, since one Disconnect is meant to cancel however many connects are
      // pending.
      return s.connects_pending.erase(path) > 0 && s.has(path, kDevice);
    });
    // Nothing linked and nothing pending is already the wanted state, so repeated disconnects
    // succeed without a call.
    if (!connecting && !core->with_state(linked)) co_return Status{};
    const Variant none;
    auto answer = co_await core->call(path, kDevice, "Disconnect", none, core->limits().call, path);
    // NotConnected means the link went down before BlueZ handled the call, which is the result
    // asked for.
    if (!answer && answer.error().name != "org.bluez.Error.NotConnected") co_return status_of(answer);
    // A check returns nullopt while the state is still undecided and a Status, good or bad, to end
    // the wait. Here a removed device counts as down, because linked() is false without its
    // object.
    Check down = [linked](const State& s) -> std::optional<Status> {
      if (!linked(s)) return Status{};
      return std::nullopt;
    };
    co_return co_await core->wait_for(std::move(down), core->limits().call,
                                      "BlueZ answered Disconnect but " + id + " stayed connected");
  }

  asio::awaitable<Status> discover_services() override {
    auto core = core_;
    const auto path = path_;
    const auto id = id_;
    // BlueZ resolves services by itself once a link is up, so nothing is called here; the check
    // waits for the ServicesResolved property. A removed device or a lost link ends the wait at
    // once instead of using up the limit.
    Check services_resolved = [path, id](const State& s) -> std::optional<Status> {
      const auto* o = s.object(path);
      if (!o || !o->find(kDevice)) return fail(bluez::removed_text(id));
      auto link = s.links.find(path);
      if (link == s.links.end() || !link->second.connected) return fail(not_connected_text());
      if (bluez::bool_of(o->property(kDevice, "ServicesResolved")).value_or(false)) return Status{};
      return std::nullopt;
    };
    const auto limit = core->limits().services;
    auto resolved = co_await core->wait_for(
        std::move(services_resolved), limit,
        "BlueZ did not resolve the services of " + id + " within " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) + " ms");
    if (!resolved) co_return resolved;
    co_return core->with_state_mut([&](State& s) -> Status {
      // Looked up afresh, because the link may have dropped between the end of the wait and this
      // step.
      auto link = s.links.find(path);
      if (link == s.links.end() || !link->second.connected) return fail(not_connected_text());
      collect_services(s, path, link->second);
      // Makes the discovery visible through BluezAdapter::change_count().
      ++s.revision;
      return {};
    });
  }

  // Empty until discover_services() has filled the link, and also when the device has no link
  // entry.
  std::vector<Service> services() const override {
    return core_->with_state([&](const State& s) {
      auto link = s.links.find(path_);
      return link == s.links.end() ? std::vector<Service>{} : link->second.services;
    });
  }

  std::vector<Characteristic> characteristics() const override {
    return core_->with_state([&](const State& s) {
      // The flat list over all services; each entry names its service in service_uuid, so one UUID
      // may appear more than once.
      std::vector<Characteristic> all;
      if (auto link = s.links.find(path_); link != s.links.end()) {
        for (const auto& d : link->second.discovered) all.push_back(d.characteristic);
      }
      return all;
    });
  }

  asio::awaitable<Result<Bytes>> read(Characteristic c) override {
    auto core = core_;
    const auto path = path_;
    // Resolves the characteristic to its object path and refuses early if the link is down, before
    // anything goes over D-Bus.
    auto target = usable(c);
    if (!target) co_return fail(target.error());
    // ReadValue takes one a{sv} of options, which must be passed even when empty.
    const auto no_options = options_dict({});
    const auto params = tuple_of({no_options.get()});
    auto answer = co_await core->call(target->path, kGattCharacteristic, "ReadValue", params, core->limits().call, path);
    if (!answer) co_return fail(answer.error().text);
    // The reply is a tuple whose first child is the byte array. g_variant_get_child_value returns
    // a new reference, hence the unref once the bytes are copied.
    GVariant* value = g_variant_get_child_value(answer->get(), 0);
    Bytes bytes = bluez::bytes_of(value);
    g_variant_unref(value);
    co_return bytes;
  }

  asio::awaitable<Status> write(Characteristic c, Bytes value, WriteType type) override {
    auto core = core_;
    const auto path = path_;
    auto target = usable(c);
    if (!target) co_return fail(target.error());
    // Three bytes of the MTU go to the ATT header. At MTU 23 a value of 20 bytes passes (20 + 3 =
    // 23) and one of 21 is refused. Writes with response are not limited here, nor is any write
    // while the MTU is unknown.
    if (type == WriteType::without_response && target->mtu && value.size() + 3 > *target->mtu) {
      co_return fail("a write without response carries at most " + std::to_string(*target->mtu - 3) +
                     " bytes at MTU " + std::to_string(*target->mtu) + "; this one has " +
                     std::to_string(value.size()));
    }
    // In BlueZ's terms a "request" is acknowledged by the peripheral and a "command" is not, so
    // success for a command does not show that the value arrived.
    const char* kind = type == WriteType::with_response ? "request" : "command";
    const auto write_options = options_dict({{"type", g_variant_new_string(kind)}});
    const auto params = tuple_of({bluez::bytes_variant(value), write_options.get()});
    auto answer = co_await core->call(target->path, kGattCharacteristic, "WriteValue", params, core->limits().call, path);
    co_return status_of(answer);
  }

  asio::awaitable<Status> subscribe(Characteristic c) override {
    auto core = core_;
    const auto path = path_;
    auto target = usable(c);
    if (!target) co_return fail(target.error());
    const auto char_path = target->path;
    // Marked before the call: the first notification may overtake its reply.
    const bool already = core->with_state_mut([&](State& s) {
      auto& link = s.links[path];
      // insert() reports false in second when the path was there already, so a repeated subscribe
      // returns without another StartNotify.
      return !link.subscribed.insert(char_path).second;
    });
    if (already) co_return Status{};
    const Variant none;
    auto answer = co_await core->call(char_path, kGattCharacteristic, "StartNotify", none, core->limits().call, path);
    // InProgress is taken as success and keeps the mark. Other errors take the mark back, so that
    // a later subscribe calls BlueZ again instead of returning early.
    if (!answer && answer.error().name != "org.bluez.Error.InProgress") {
      core->with_state_mut([&](State& s) {
        // Searched again instead of kept from before the call, because the link entry may have
        // gone while the reply was awaited.
        if (auto link = s.links.find(path); link != s.links.end()) link->second.subscribed.erase(char_path);
        return 0;
      });
      co_return fail(answer.error().text);
    }
    co_return Status{};
  }

  asio::awaitable<Result<std::int16_t>> read_rssi() override {
    co_return core_->with_state([&](const State& s) -> Result<std::int16_t> {
      auto link = s.links.find(path_);
      if (!s.has(path_, kDevice) || link == s.links.end() || !link->second.connected) return fail(not_connected_text());
      // BlueZ measures RSSI from advertisements only; a connected device keeps
      // the last value seen.
      if (!link->second.last_rssi) return fail("no RSSI reading: BlueZ has seen no advertisement of " + id_);
      return *link->second.last_rssi;
    });
  }

  asio::awaitable<Result<std::unique_ptr<NotificationStream>>> notifications() override {
    // The capacity is the largest there is, so a slow reader makes the queue grow instead of fill
    // up.
    auto [sender, receiver] = runtime::mpsc<Notification>(std::numeric_limits<std::size_t>::max());
    auto opened = core_->with_state_mut([&](State& s) -> Status {
      auto link = s.links.find(path_);
      if (!s.has(path_, kDevice) || link == s.links.end() || !link->second.connected) return fail(not_connected_text());
      // Each call adds a stream beside the earlier ones. This does not subscribe to anything; a
      // stream opened before subscribe() is already in place if the first notification overtakes
      // the reply to StartNotify.
      link->second.streams.push_back(std::move(sender));
      return {};
    });
    if (!opened) co_return fail(opened.error());
    co_return std::unique_ptr<NotificationStream>(std::make_unique<BluezStream>(std::move(receiver)));
  }

 private:
  // What read, write and subscribe need of a characteristic, copied out of State. An empty mtu
  // means BlueZ gave no usable value.
  struct Target {
    std::string path;
    std::optional<std::size_t> mtu;
  };

  // The common gate of read, write and subscribe: the device must exist, be connected and have the
  // characteristic among those discover_services() found. The separate error texts tell which
  // condition failed.
  Result<Target> usable(const Characteristic& wanted) const {
    return core_->with_state([&](const State& s) -> Result<Target> {
      if (!s.has(path_, kDevice)) return fail(bluez::removed_text(id_));
      auto link = s.links.find(path_);
      if (link == s.links.end() || !link->second.connected) return fail(not_connected_text());
      for (const auto& d : link->second.discovered) {
        const auto& c = d.characteristic;
        // Stored UUIDs were lowered in collect_services(), so only the wanted one needs it here.
        if (c.uuid != lower(wanted.uuid)) continue;
        // An empty service UUID matches any service, and the first hit wins; name the service when
        // a characteristic UUID occurs in several.
        if (!wanted.service_uuid.empty() && c.service_uuid != lower(wanted.service_uuid)) continue;
        Target t{d.path, std::nullopt};
        if (const auto* o = s.object(d.path)) {
          // An MTU of 3 or less is treated as unknown, which keeps the unsigned *mtu - 3 in
          // write() from wrapping.
          if (auto mtu = bluez::uint16_of(o->property(kGattCharacteristic, "MTU")); mtu && *mtu > 3) t.mtu = *mtu;
        }
        return t;
      }
      return fail("characteristic " + wanted.uuid + " was not discovered");
    });
  }

  PeripheralProperties read_properties(const bluez::ObjectEntry& o, const State& s) const {
    PeripheralProperties p;
    const auto name = bluez::string_of(o.property(kDevice, "Name"));
    const auto alias = bluez::string_of(o.property(kDevice, "Alias"));
    const auto address = bluez::string_of(o.property(kDevice, "Address")).value_or("");
    // For address "AA:BB:CC:DD:EE:FF" the alias made by BlueZ is "AA-BB-CC-DD-EE-FF". Any other
    // alias was chosen by the user or taken from the device's name.
    std::string default_alias = address;
    std::ranges::replace(default_alias, ':', '-');
    p.advertised_name = name;
    // Without a name BlueZ makes the alias from the address; that is no name.
    if (alias && *alias != default_alias) {
      p.name = alias;
    } else {
      p.name = name;
    }
    for (const auto& u : bluez::strings_of(o.property(kDevice, "UUIDs"))) p.service_uuids.push_back(lower(u));
    // The type is checked before iterating, so a property of an unexpected shape leaves the map
    // empty.
    if (auto data = o.property(kDevice, "ServiceData"); data && g_variant_is_of_type(data.get(), G_VARIANT_TYPE("a{sv}"))) {
      for (const auto& [uuid, value] : bluez::property_map(data.get())) {
        p.service_data[lower(uuid)] = bluez::bytes_of(value.get());
      }
    }
    if (auto data = o.property(kDevice, "ManufacturerData");
        data && g_variant_is_of_type(data.get(), G_VARIANT_TYPE("a{qv}"))) {
      GVariantIter iter;
      guint16 company = 0;
      GVariant* value = nullptr;
      g_variant_iter_init(&iter, data.get());
      // Iterating with "{qv}" hands out a new reference to each value, so each is released after
      // its bytes are copied.
      while (g_variant_iter_next(&iter, "{qv}", &company, &value)) {
        p.manufacturer_data[company] = bluez::bytes_of(value);
        g_variant_unref(value);
      }
    }
    p.rssi = bluez::int16_of(o.property(kDevice, "RSSI"));
    // The RSSI property may be absent, so the last value kept in the link stands in for it, the
    // same one read_rssi() reports.
    if (!p.rssi) {
      if (auto link = s.links.find(path_); link != s.links.end()) p.rssi = link->second.last_rssi;
    }
    return p;
  }

  // GATT objects of this device in handle order (BlueZ names them by handle).
  void collect_services(const State& s, const std::string& device, bluez::LinkState& link) const {
    // Both lists are rebuilt from scratch, so a second discovery leaves no duplicates or stale
    // object paths.
    link.services.clear();
    link.discovered.clear();
    for (const auto& [service_path, so] : s.objects) {
      // A missing Device property compares unequal to any path, so such a service is skipped, as
      // is one belonging to another device.
      if (!so.find(kGattService) || bluez::string_of(so.property(kGattService, "Device")) != device) continue;
      Service service{lower(bluez::string_of(so.property(kGattService, "UUID")).value_or("")), {}};
      for (const auto& [char_path, co] : s.objects) {
        if (!co.find(kGattCharacteristic)) continue;
        if (bluez::string_of(co.property(kGattCharacteristic, "Service")) != service_path) continue;
        Characteristic c{lower(bluez::string_of(co.property(kGattCharacteristic, "UUID")).value_or("")), service.uuid,
                         property_bits(bluez::strings_of(co.property(kGattCharacteristic, "Flags")))};
        service.characteristics.push_back(c);
        // Stored twice on purpose: the service's copy is for callers, while this one also keeps
        // the object path that usable() needs for its D-Bus calls.
        link.discovered.push_back({c, char_path});
      }
      link.services.push_back(std::move(service));
    }
  }

  std::shared_ptr<Core> core_;
  std::string path_;
  std::string id_;
};

class BluezAdapter final : public Adapter {
 public:
  BluezAdapter(std::shared_ptr<Core> core, std::string path) : core_(std::move(core)), path_(std::move(path)) {}

  // Sets the filter, then starts discovery unless this Core already has one running on the
  // adapter. Calling it during a scan therefore only replaces the filter.
  asio::awaitable<Status> start_scan(ScanFilter filter) override {
    auto core = core_;
    const auto path = path_;
    if (auto refused = usable()) co_return fail(*refused);
    GVariantBuilder uuids;
    g_variant_builder_init(&uuids, G_VARIANT_TYPE_STRING_ARRAY);
    for (const auto& u : filter.services) g_variant_builder_add(&uuids, "s", u.c_str());
    GVariant* uuid_list = g_variant_builder_end(&uuids);
    auto dict = filter.services.empty()
                    ? options_dict({{"Transport", g_variant_new_string("le")},
                                    {"DuplicateData", g_variant_new_boolean(TRUE)}})
                    : options_dict({{"Transport", g_variant_new_string("le")},
                                    {"DuplicateData", g_variant_new_boolean(TRUE)},
                                    {"UUIDs", uuid_list}});
    // With no services the list went into no dictionary and is still floating; sinking it and
    // dropping that reference frees it.
    if (filter.services.empty()) g_variant_unref(g_variant_ref_sink(uuid_list));
    const auto params = tuple_of({dict.get()});
    auto filtered = co_await core->call(path, bluez::kAdapter, "SetDiscoveryFilter", params, core->limits().call);
    if (!filtered) co_return fail(filtered.error().text);
    // Read after the filter call has been answered, so a scan that was started or stopped during
    // that wait is taken into account.
    const bool running = core->with_state([&](const State& s) { return s.discovering.contains(path); });
    if (running) co_return Status{};
    const Variant none;
    auto started = co_await core->call(path, bluez::kAdapter, "StartDiscovery", none, core->limits().call);
    if (!started && started.error().name != "org.bluez.Error.InProgress") co_return fail(started.error().text);
    // Marked only once BlueZ has accepted the start or said one is in progress, so a failed start
    // can be tried again.
    core->with_state_mut([&](State& s) { return s.discovering.insert(path).second; });
    co_return Status{};
  }

  asio::awaitable<Status> stop_scan() override {
    auto core = core_;
    const auto path = path_;
    if (auto refused = usable()) co_return fail(*refused);
    const bool running = core->with_state([&](const State& s) { return s.discovering.contains(path); });
    // Stopping an adapter on which no scan is marked succeeds without a call.
    if (!running) co_return Status{};
    const Variant none;
    auto stopped = co_await core->call(path, bluez::kAdapter, "StopDiscovery", none, core->limits().call);
    // The mark goes before the answer is examined, so even after a failed stop the next
    // start_scan() calls StartDiscovery again.
    core->with_state_mut([&](State& s) { return s.discovering.erase(path); });
    // BlueZ forgets a discovery of ours it ended itself (adapter switched off).
    if (!stopped && stopped.error().name != "org.bluez.Error.Failed") co_return fail(stopped.error().text);
    co_return Status{};
  }

  // Lets a caller compare with an earlier value to see whether State has changed;
  // discover_services() is one of the steps that raise it.
  std::optional<std::uint64_t> change_count() const override {
    return core_->with_state([](const State& s) { return s.revision; });
  }

  asio::awaitable<Result<std::vector<std::shared_ptr<Peripheral>>>> peripherals() override {
    // Only the adapter's presence is required, so the known devices can still be listed while it
    // is switched off.
    if (auto refused = gone()) co_return fail(*refused);
    auto listed = core_->with_state([&](const State& s) {
      std::vector<std::pair<std::uint64_t, std::pair<std::string, std::string>>> found;
      for (const auto& [path, o] : s.objects) {
        if (!o.find(kDevice) || bluez::string_of(o.property(kDevice, "Adapter")) != path_) continue;
        found.push_back({o.order, {path, bluez::string_of(o.property(kDevice, "Address")).value_or(path)}});
      }
      // Pairs compare by their first member, so devices come out by their order number, with the
      // object path breaking ties.
      std::ranges::sort(found);
      return found;
    });
    std::vector<std::shared_ptr<Peripheral>> out;
    // The address serves as the peripheral's id; a device without one uses its object path.
    for (auto& [order, entry] : listed) out.push_back(std::make_shared<BluezPeripheral>(core_, entry.first, entry.second));
    co_return out;
  }

 private:
  // Returns the text of the refusal, or nullopt when the adapter object is present.
  std::optional<std::string> gone() const {
    return core_->with_state([&](const State& s) -> std::optional<std::string> {
      if (!s.has(path_, bluez::kAdapter)) return "the Bluetooth adapter " + last_component(path_) + " is gone";
      return std::nullopt;
    });
  }

  std::optional<std::string> usable() const {
    if (auto refused = gone()) return refused;
    return core_->with_state([&](const State& s) -> std::optional<std::string> {
      const auto* a = s.object(path_);
      if (!bluez::bool_of(a->property(bluez::kAdapter, "Powered")).value_or(false)) return switched_off_text(path_);
      return std::nullopt;
    });
  }

  std::shared_ptr<Core> core_;
  std::string path_;
};

}  // namespace

// Gives bluez::Core a name nested in BluezCentral and adds nothing but the inherited constructors.
struct BluezCentral::Core : bluez::Core {
  using bluez::Core::Core;
};

BluezCentral::BluezCentral(BluezOptions options) : core_(std::make_shared<Core>(std::move(options))) {
  core_->start();
}

// Shut down explicitly because adapters and peripherals share the Core, so destroying the central
// need not destroy it.
BluezCentral::~BluezCentral() { core_->shutdown(); }

asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> BluezCentral::adapters() {
  std::shared_ptr<bluez::Core> core = core_;
  // Waits before reading State, since a look taken too early could find no adapters.
  co_await core->ready();
  auto paths = core->with_state([](const State& s) {
    std::vector<std::string> out;
    for (const auto& [path, o] : s.objects) {
      if (!o.find(bluez::kAdapter)) continue;
      // Adapters that are switched off are left out, and one without a Powered property counts as
      // off.
      if (bluez::bool_of(o.property(bluez::kAdapter, "Powered")).value_or(false)) out.push_back(path);
    }
    return out;
  });
  std::vector<std::shared_ptr<Adapter>> out;
  for (auto& p : paths) out.push_back(std::make_shared<BluezAdapter>(core, p));
  co_return out;
}

// A round trip to BlueZ. D-Bus keeps the order of messages from one sender, so the signals BlueZ
// sent before answering the Ping arrive ahead of the reply.
asio::awaitable<Status> BluezCentral::settle() {
  std::shared_ptr<bluez::Core> core = core_;
  co_await core->ready();
  const bluez::Variant none;
  auto answer = co_await core->call("/", "org.freedesktop.DBus.Peer", "Ping", none, core->limits().call);
  co_return status_of(answer);
}

}  // namespace zelvo::platform::ble
