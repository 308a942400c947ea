/*
 * Publishes a BlueZ object tree on a D-Bus bus and carries out the calls on it with a
 * ble::Central, so that a BlueZ client can be run against a test radio. The mirror of devices,
 * services and characteristics belongs to the server thread, where Impl::handle receives the
 * calls. Work that waits for the radio runs as coroutines on the runtime, which go back to the
 * server thread through on_bus to read or change the mirror. A poll loop compares the radio with
 * the mirror and picks up what changed without a call. Because state can change during a wait,
 * links carry a generation and a stamp that late results are checked against.
 */
#include "support/bluez_double.hpp"

#include "platform/ble/bluez_variant.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/timeout.hpp"
#include "support/dbus_object_server.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

namespace zelvo::testing {

namespace {

namespace ble = platform::ble;
namespace bz = platform::ble::bluez;
namespace rt = platform::runtime;

constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kService = "org.bluez.GattService1";
constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";

// The variants built below must match the signatures given here: RSSI is n, so an int16, MTU is q,
// so a uint16, and the keys of ManufacturerData are q as well.
constexpr const char* kIntrospection = R"(<node>
  <interface name='org.bluez.Adapter1'>
    <method name='StartDiscovery'/>
    <method name='StopDiscovery'/>
    <method name='SetDiscoveryFilter'><arg type='a{sv}' direction='in'/></method>
    <method name='RemoveDevice'><arg type='o' direction='in'/></method>
    <property name='Address' type='s' access='read'/>
    <property name='AddressType' type='s' access='read'/>
    <property name='Name' type='s' access='read'/>
    <property name='Alias' type='s' access='read'/>
    <property name='Powered' type='b' access='read'/>
    <property name='Discovering' type='b' access='read'/>
    <property name='UUIDs' type='as' access='read'/>
  </interface>
  <interface name='org.bluez.Device1'>
    <method name='Connect'/>
    <method name='Disconnect'/>
    <method name='Pair'/>
    <method name='CancelPairing'/>
    <property name='Address' type='s' access='read'/>
    <property name='AddressType' type='s' access='read'/>
    <property name='Name' type='s' access='read'/>
    <property name='Alias' type='s' access='read'/>
    <property name='Paired' type='b' access='read'/>
    <property name='Trusted' type='b' access='read'/>
    <property name='Blocked' type='b' access='read'/>
    <property name='Connected' type='b' access='read'/>
    <property name='ServicesResolved' type='b' access='read'/>
    <property name='Adapter' type='o' access='read'/>
    <property name='UUIDs' type='as' access='read'/>
    <property name='RSSI' type='n' access='read'/>
    <property name='ServiceData' type='a{sv}' access='read'/>
    <property name='ManufacturerData' type='a{qv}' access='read'/>
  </interface>
  <interface name='org.bluez.GattService1'>
    <property name='UUID' type='s' access='read'/>
    <property name='Primary' type='b' access='read'/>
    <property name='Device' type='o' access='read'/>
  </interface>
  <interface name='org.bluez.GattCharacteristic1'>
    <method name='ReadValue'><arg type='a{sv}' direction='in'/><arg type='ay' direction='out'/></method>
    <method name='WriteValue'><arg type='ay' direction='in'/><arg type='a{sv}' direction='in'/></method>
    <method name='StartNotify'/>
    <method name='StopNotify'/>
    <property name='UUID' type='s' access='read'/>
    <property name='Service' type='o' access='read'/>
    <property name='Value' type='ay' access='read'/>
    <property name='Notifying' type='b' access='read'/>
    <property name='Flags' type='as' access='read'/>
    <property name='MTU' type='q' access='read'/>
  </interface>
</node>)";

Variant str(const std::string& s) { return Variant::take(g_variant_new_string(s.c_str())); }
// GLib requires a valid object path here, which is why device ids go through sanitized() before
// they become part of one.
Variant path_value(const std::string& s) { return Variant::take(g_variant_new_object_path(s.c_str())); }
Variant flag(bool b) { return Variant::take(g_variant_new_boolean(b)); }
Variant bytes_value(ByteView b) { return Variant::take(bz::bytes_variant(b)); }

// Elements of a D-Bus object path may hold only ASCII letters, digits and underscores, so
// "AA:BB:01" becomes "AA_BB_01". Ids must still differ after this, because by_path finds devices
// by their path.
std::string sanitized(const std::string& id) {
  std::string out = id;
  for (auto& c : out) {
    if (!g_ascii_isalnum(c) && c != '_') c = '_';
  }
  return out;
}

// Translates the property bits into the flag names BlueZ uses; read and notify together give
// {"read", "notify"}.
std::vector<std::string> flags_of(std::uint8_t bits) {
  std::vector<std::string> out;
  if (bits & ble::property::broadcast) out.emplace_back("broadcast");
  if (bits & ble::property::read) out.emplace_back("read");
  if (bits & ble::property::write_without_response) out.emplace_back("write-without-response");
  if (bits & ble::property::write) out.emplace_back("write");
  if (bits & ble::property::notify) out.emplace_back("notify");
  if (bits & ble::property::indicate) out.emplace_back("indicate");
  return out;
}

// The invocation of one call; answered once, and with an error when dropped
// unanswered (the double ended while the call waited).
class Reply {
 public:
  explicit Reply(GDBusMethodInvocation* invocation) : invocation_(invocation) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  // Does nothing after an answer, because take() then yields null.
  ~Reply() { error("org.bluez.Error.Failed", "the BlueZ double ended"); }
  void ok(GVariant* value = nullptr) {
    if (auto* i = take()) g_dbus_method_invocation_return_value(i, value);
  }
  void error(const char* name, const std::string& text) {
    if (auto* i = take()) g_dbus_method_invocation_return_dbus_error(i, name, text.c_str());
  }
  // The radio's own failure text goes back as BlueZ's generic failure.
  template <class T>
  void answer(const Result<T>& outcome) {
    if (outcome) {
      ok();
    } else {
      error("org.bluez.Error.Failed", outcome.error());
    }
  }

 private:
  // Swapping the pointer out under the lock lets only one caller have the invocation. That matters
  // because GDBus takes over the invocation with the first answer, and replies are shared between
  // the server thread and the runtime.
  GDBusMethodInvocation* take() {
    std::lock_guard lock(mutex_);
    return std::exchange(invocation_, nullptr);
  }
  std::mutex mutex_;
  GDBusMethodInvocation* invocation_;
};
using ReplyPtr = std::shared_ptr<Reply>;

// coming_up lies between Connected and ServicesResolved: the radio is linked, but the GATT objects
// are not published yet. A second Connect waits while a device is in this state.
enum class Link { down, coming_up, up };

// Ties the radio's characteristic to its published path, so a call on the path can be passed to
// the radio and a notification with a UUID can be sent out on the path.
struct CharRec {
  ble::Characteristic c;
  std::string path;
};

// What the mirror knows of one device. The two counters answer different questions: generation
// tells one link from the next, stamp tells whether the link state moved at all. A new device that
// connects, resolves its services and disconnects ends with generation 1 and stamp 3.
struct Dev {
  std::string id;
  std::string path;
  std::shared_ptr<ble::Peripheral> peripheral;
  Link link = Link::down;
  std::uint64_t generation = 0;  // bumped by every link that comes up
  std::uint64_t stamp = 0;       // bumped by every change of `link`
  std::vector<std::string> service_paths;
  std::vector<CharRec> chars;
};

// What the radio said about one peripheral, gathered on the runtime by sync_once and handed to
// reconcile, which then has nothing to wait for on the server thread.
struct Seen {
  std::string id;
  std::shared_ptr<ble::Peripheral> peripheral;
  ble::PeripheralProperties props;
  bool connected = false;
};

}  // namespace

struct BluezDouble::Impl : std::enable_shared_from_this<Impl> {
  Options options;
  std::shared_ptr<ble::Central> radio;
  std::shared_ptr<ble::Adapter> adapter;
  rt::Runtime runtime{{.worker_threads = 2, .blocking_threads = 1}};
  std::unique_ptr<DbusObjectServer> server;
  std::string adapter_path = "/org/bluez/hci0";
  // Atomic because the destructor sets it while coroutines on the runtime read it.
  std::atomic<bool> stopping{false};

  // Server thread only.
  std::map<std::string, Dev> devices;  // by id
  // Ids removed by RemoveDevice or remove_device. The radio may still list them, so reconcile
  // skips them until the next successful StartDiscovery clears the set.
  std::set<std::string> hidden;
  bool powered = true;
  bool discovering = false;
  // Kept as a history for the tests; StartDiscovery uses only the last entry.
  std::vector<DiscoveryFilter> filters;
  std::set<std::string> silent;
  // Holding the replies of silent methods keeps them unanswered: releasing the last reference
  // would send the error from ~Reply.
  std::vector<ReplyPtr> parked;
  std::map<std::string, int> calls;  // by method name, answered or not

  // Runs `job` on the server thread and hands back its value; nullopt when the
  // double ended first.
  template <class R>
  asio::awaitable<std::optional<R>> on_bus(std::function<R()> job) {
    // The job runs on the server thread while the coroutine waits on the runtime. Jobs should hand
    // back copies, not references into devices, since another call may erase the entry before the
    // coroutine goes on.
    auto [sender, receiver] = rt::oneshot<R>();
    auto tx = std::make_shared<rt::OneShotSender<R>>(std::move(sender));
    server->post([job = std::move(job), tx] { tx->send(job()); });
    co_return co_await receiver.recv();
  }

  // The pointer stays good until the device is erased, since a std::map does not move its entries.
  // It is for use on the server thread only.
  Dev* by_path(const std::string& path) {
    for (auto& [id, d] : devices) {
      if (d.path == path) return &d;
    }
    return nullptr;
  }

  // The second pointer leads into a vector that publish_gatt and remove_gatt change, so handle
  // copies the characteristic before it starts a coroutine.
  std::pair<Dev*, CharRec*> char_by_path(const std::string& path) {
    for (auto& [id, d] : devices) {
      for (auto& c : d.chars) {
        if (c.path == path) return {&d, &c};
      }
    }
    return {nullptr, nullptr};
  }

  // Leaves out Connected and ServicesResolved on purpose: reconcile sends this map again on each
  // pass, and link state must change only along with Dev::link.
  PropertyMap advertised(const Dev& d, const ble::PeripheralProperties& p) const {
    PropertyMap m;
    m["Address"] = str(d.id);
    m["AddressType"] = str("random");
    // Name and Alias prefer different sources. With the advertised name "A" and the name "B", Name
    // is "A" and Alias is "B". With neither, Name is left out and Alias is the id with dashes,
    // "AA:BB" becoming "AA-BB".
    const auto name = p.advertised_name ? p.advertised_name : p.name;
    std::string alias = p.name ? *p.name : name ? *name : d.id;
    if (!p.name && !name) std::ranges::replace(alias, ':', '-');
    m["Alias"] = str(alias);
    if (name) m["Name"] = str(*name);
    m["Paired"] = flag(false);
    m["Trusted"] = flag(false);
    m["Blocked"] = flag(false);
    m["Adapter"] = path_value(adapter_path);
    m["UUIDs"] = Variant::take(bz::strings_variant(p.service_uuids));
    if (p.rssi) m["RSSI"] = Variant::take(g_variant_new_int16(*p.rssi));
    // Empty maps are left out instead of published empty, and reconcile then drops the property
    // from a known device.
    if (!p.service_data.empty()) {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
      for (const auto& [uuid, data] : p.service_data) {
        g_variant_builder_add(&b, "{sv}", uuid.c_str(), bz::bytes_variant(data));
      }
      m["ServiceData"] = Variant::take(g_variant_builder_end(&b));
    }
    if (!p.manufacturer_data.empty()) {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{qv}"));
      for (const auto& [company, data] : p.manufacturer_data) {
        g_variant_builder_add(&b, "{qv}", company, bz::bytes_variant(data));
      }
      m["ManufacturerData"] = Variant::take(g_variant_builder_end(&b));
    }
    return m;
  }

  // Server thread: mirrors what the radio showed, returns the devices whose link
  // the radio opened by itself. Links that changed since `stamps` were taken are
  // left to whoever changed them.
  std::vector<std::string> reconcile(const std::vector<Seen>& seen, const std::map<std::string, std::uint64_t>& stamps) {
    std::vector<std::string> adopt;
    std::set<std::string> listed;
    for (const auto& s : seen) {
      if (hidden.contains(s.id)) continue;
      listed.insert(s.id);
      auto [it, fresh] = devices.try_emplace(s.id);
      auto& d = it->second;
      auto props = [&] {
        Dev probe;
        // advertised() reads nothing from the device but its id, so a stand-alone Dev holding just
        // that is enough.
        probe.id = s.id;
        return advertised(probe, s.props);
      };
      if (fresh) {
        d.id = s.id;
        d.path = adapter_path + "/dev_" + sanitized(s.id);
        d.peripheral = s.peripheral;
        auto m = props();
        m["Connected"] = flag(false);
        m["ServicesResolved"] = flag(false);
        server->add(d.path, {{kDevice, std::move(m)}});
      } else {
        auto m = props();
        // Properties that were there before and are missing now must be named, or the object would
        // keep showing, for example, an RSSI the radio no longer reports.
        std::vector<std::string> dropped;
        for (const char* optional : {"Name", "RSSI", "ServiceData", "ManufacturerData"}) {
          if (!m.contains(optional)) dropped.emplace_back(optional);
        }
        server->set(d.path, kDevice, m, dropped);
      }
      auto stamp = stamps.find(s.id);
      // The stamps were taken before the radio was asked. If the stamp was 2 then and a disconnect
      // has made it 3 since, s.connected may be out of date and is ignored. A known device without
      // a recorded stamp is left alone too, while a fresh one has no earlier state to protect.
      const bool unchanged = fresh || (stamp != stamps.end() && stamp->second == d.stamp);
      if (!unchanged) continue;
      if (s.connected && d.link == Link::down && powered) adopt.push_back(s.id);
      // Only a finished link is taken down here. One that is still coming up is left to bring_up,
      // which handles a failed discovery itself.
      if (!s.connected && d.link == Link::up) link_down(d);
    }
    for (auto it = devices.begin(); it != devices.end();) {
      if (listed.contains(it->first)) {
        ++it;
        continue;
      }
      // Withdrawing comes first because it needs the paths stored in the entry; erase then returns
      // the next one to look at.
      withdraw(it->second);
      it = devices.erase(it);
    }
    return adopt;
  }

  void remove_gatt(Dev& d) {
    // Characteristics go before the services that contain them, so no child object is left without
    // its parent.
    for (auto& c : d.chars) server->remove(c.path);
    for (auto& s : d.service_paths) server->remove(s);
    d.chars.clear();
    d.service_paths.clear();
  }

  void link_down(Dev& d) {
    // Several paths can report the same loss, such as pump, disconnect_op and reconcile. Stopping
    // here keeps the later ones from raising the stamp and sending the change again.
    if (d.link == Link::down) return;
    d.link = Link::down;
    ++d.stamp;
    // The properties change before the GATT objects go, so a client hears of the lost link before
    // their removal. The device object itself stays.
    server->set(d.path, kDevice, {{"ServicesResolved", flag(false)}, {"Connected", flag(false)}});
    remove_gatt(d);
  }

  void withdraw(Dev& d) {
    remove_gatt(d);
    server->remove(d.path);
  }

  void publish_gatt(Dev& d, const std::vector<ble::Service>& services) {
    // One counter numbers services and characteristics together: a service with two
    // characteristics gets service000a, char000b and char000c, and the next service is
    // service000d. It starts again on each call, so an unchanged service list gets the same paths
    // after a reconnect.
    unsigned handle = 0x000a;
    char name[32];
    for (const auto& s : services) {
      std::snprintf(name, sizeof name, "/service%04x", handle++);
      const std::string spath = d.path + name;
      server->add(spath, {{kService, {{"UUID", str(s.uuid)}, {"Primary", flag(true)}, {"Device", path_value(d.path)}}}});
      d.service_paths.push_back(spath);
      for (const auto& c : s.characteristics) {
        std::snprintf(name, sizeof name, "/char%04x", handle++);
        const std::string cpath = spath + name;
        server->add(cpath, {{kCharacteristic,
                             {{"UUID", str(c.uuid)},
                              {"Service", path_value(spath)},
                              {"Value", bytes_value({})},
                              {"Notifying", flag(false)},
                              {"Flags", Variant::take(bz::strings_variant(flags_of(c.properties)))},
                              {"MTU", Variant::take(g_variant_new_uint16(options.mtu))}}}});
        d.chars.push_back({c, cpath});
      }
    }
  }

  void handle(const std::string& path, const std::string& iface, const std::string& method, GVariant* params,
              GDBusMethodInvocation* invocation);
};

namespace {

using ImplPtr = std::shared_ptr<BluezDouble::Impl>;

asio::awaitable<void> sync_once(ImplPtr self);

// Takes the device's link down in the mirror; with a generation, only if that
// link is still the current one.
asio::awaitable<void> link_down_op(ImplPtr self, std::string id, std::optional<std::uint64_t> generation) {
  std::function<bool()> down = [self, id, generation] {
    auto it = self->devices.find(id);
    // Without a generation, whatever link there is goes down, as an explicit Disconnect requires.
    // With one, a late report about an old link cannot bring down its successor.
    if (it == self->devices.end() || (generation && it->second.generation != *generation)) return false;
    self->link_down(it->second);
    return true;
  };
  (void)co_await self->on_bus(std::move(down));
}

// Follows a link's notifications into Value changes until the link ends.
asio::awaitable<void> pump(ImplPtr self, std::string id, std::uint64_t generation,
                           std::shared_ptr<ble::Peripheral> peripheral, std::unique_ptr<ble::NotificationStream> stream) {
  // The inner loop empties one stream; the outer one decides whether its end meant the end of the
  // link or just of the stream.
  for (;;) {
    for (;;) {
      auto n = co_await stream->next();
      if (!n) break;
      std::function<bool()> deliver = [self, id, generation, n = *n] {
        auto it = self->devices.find(id);
        // The device may have been removed or linked again since the notification arrived. False
        // then ends this coroutine, as the new link has a pump of its own.
        if (it == self->devices.end() || it->second.generation != generation) return false;
        for (auto& c : it->second.chars) {
          // Notifications carry only a UUID, so if two characteristics share one, the first
          // published gets the value. One with no match, such as before publish_gatt has run, is
          // dropped and the pump goes on.
          if (c.c.uuid != n.uuid) continue;
          self->server->set(c.path, kCharacteristic, {{"Value", bytes_value(n.value)}}, {}, true);
          break;
        }
        return true;
      };
      // An empty result means that the double has ended, which stops the pump just like an
      // outdated link.
      if (!(co_await self->on_bus(std::move(deliver))).value_or(false)) co_return;
    }
    auto connected = co_await peripheral->is_connected();
    if (!connected || !*connected) break;
    // The streams ended while the link stays: listen again.
    auto reopened = co_await peripheral->notifications();
    if (!reopened) break;
    stream = std::move(*reopened);
  }
  co_await link_down_op(self, id, generation);
}

// The link is up on the radio: Connected, then (the caller answered) services
// resolved, or the link closed when discovery fails.
asio::awaitable<void> bring_up(ImplPtr self, std::string id, ReplyPtr reply) {
  std::shared_ptr<ble::Peripheral> peripheral;
  std::function<std::optional<std::uint64_t>()> mark = [self, id, adopting = !reply]() -> std::optional<std::uint64_t> {
    auto it = self->devices.find(id);
    if (it == self->devices.end()) return std::nullopt;
    auto& d = it->second;
    // An adopted link must still be down at this point. A Connect may have started between
    // reconcile and here, and it then owns the link.
    if (adopting && d.link != Link::down) return std::nullopt;
    d.link = Link::coming_up;
    ++d.stamp;
    ++d.generation;
    self->server->set(d.path, kDevice, {{"Connected", flag(true)}});
    return d.generation;
  };
  auto generation = co_await self->on_bus(std::move(mark));
  // Two layers to check: the outer optional is empty when the double has ended, the inner one when
  // the device is gone or the link already belongs to another caller.
  if (!generation || !*generation) {
    if (reply) reply->error("org.bluez.Error.Failed", "the device went away");
    co_return;
  }
  const auto gen = **generation;
  std::function<std::shared_ptr<ble::Peripheral>()> find = [self, id] {
    auto it = self->devices.find(id);
    return it == self->devices.end() ? nullptr : it->second.peripheral;
  };
  peripheral = (co_await self->on_bus(std::move(find))).value_or(nullptr);
  if (!peripheral) co_return;
  // Notifications are requested before the caller is answered, so a client that subscribes right
  // after Connect finds a listener in place.
  auto stream = co_await peripheral->notifications();
  // Connect is answered before discovery; a client learns of the finished service tree from
  // ServicesResolved.
  if (reply) reply->ok();
  if (stream) self->runtime.spawn(pump(self, id, gen, peripheral, std::move(*stream)));
  auto discovered = co_await peripheral->discover_services();
  if (!discovered) {
    (void)co_await peripheral->disconnect();
    co_await link_down_op(self, id, gen);
    co_return;
  }
  std::function<bool()> resolved = [self, id, gen, services = peripheral->services()] {
    auto it = self->devices.find(id);
    if (it == self->devices.end()) return false;
    auto& d = it->second;
    // Discovery took time, and the link may have dropped or been replaced meanwhile. Publishing
    // then would leave GATT objects on a device that is not connected, or publish them twice.
    if (d.generation != gen || d.link != Link::coming_up) return false;
    // The objects must be there before ServicesResolved turns true, because clients take that
    // change as the signal to look for them.
    self->publish_gatt(d, services);
    d.link = Link::up;
    ++d.stamp;
    self->server->set(d.path, kDevice, {{"ServicesResolved", flag(true)}});
    return true;
  };
  (void)co_await self->on_bus(std::move(resolved));
}

asio::awaitable<void> sync_once(ImplPtr self) {
  if (!self->adapter || self->stopping) co_return;
  // Stamps are collected before the first question to the radio. Taken afterwards, they would hide
  // a link change that happened while the radio was answering.
  std::function<std::map<std::string, std::uint64_t>()> stamps_of = [self] {
    std::map<std::string, std::uint64_t> out;
    for (const auto& [id, d] : self->devices) out[id] = d.stamp;
    return out;
  };
  auto stamps = co_await self->on_bus(std::move(stamps_of));
  if (!stamps) co_return;
  auto listed = co_await self->adapter->peripherals();
  // A failed listing leaves the mirror as it is. Going on with an empty list would withdraw every
  // device.
  if (!listed) co_return;
  std::vector<Seen> seen;
  for (auto& p : *listed) {
    auto props = co_await p->properties();
    auto connected = co_await p->is_connected();
    // An error from is_connected counts as not connected, so reconcile takes a finished link down
    // in that case.
    Seen s{p->id(), p, {}, connected && *connected};
    if (props && *props) s.props = **props;
    seen.push_back(std::move(s));
  }
  std::function<std::vector<std::string>()> apply = [self, seen = std::move(seen), stamps = std::move(*stamps)] {
    return self->reconcile(seen, stamps);
  };
  auto adopt = co_await self->on_bus(std::move(apply));
  if (!adopt) co_return;
  // Links are adopted one after another, and each includes discovery, so this pass ends only when
  // they are resolved or given up.
  for (const auto& id : *adopt) co_await bring_up(self, id, nullptr);
}

// The flag is read once per round, so a round in progress is not cut short by it. The pause comes
// after the pass, which makes the time between passes longer than options.poll.
asio::awaitable<void> poll(ImplPtr self) {
  while (!self->stopping) {
    co_await sync_once(self);
    co_await rt::sleep_for(self->options.poll);
  }
}

asio::awaitable<void> connect_op(ImplPtr self, std::string id, ReplyPtr reply) {
  // Looks at the mirror afresh in each round. An existing link is answered at once, a missing one
  // is opened here, and one that is coming up is waited for. If that attempt fails, the link is
  // down in the next round and this caller tries for itself.
  for (;;) {
    std::function<std::pair<Link, std::shared_ptr<ble::Peripheral>>()> look = [self, id] {
      auto it = self->devices.find(id);
      if (it == self->devices.end()) return std::pair<Link, std::shared_ptr<ble::Peripheral>>{Link::down, nullptr};
      return std::pair{it->second.link, it->second.peripheral};
    };
    // Link state and peripheral are copied together in one job, so they belong to the same moment.
    auto state = co_await self->on_bus(std::move(look));
    if (!state || !state->second) {
      reply->error("org.freedesktop.DBus.Error.UnknownObject", "the device went away");
      co_return;
    }
    if (state->first == Link::up) {
      reply->ok();
      co_return;
    }
    if (state->first == Link::down) {
      auto connected = co_await state->second->connect();
      if (!connected) {
        reply->error("org.bluez.Error.Failed", connected.error());
        co_return;
      }
      co_await bring_up(self, id, reply);
      co_return;
    }
    co_await rt::sleep_for(std::chrono::milliseconds(1));  // another caller is bringing it up
  }
}

asio::awaitable<void> disconnect_op(ImplPtr self, std::string id, std::shared_ptr<ble::Peripheral> peripheral,
                                    ReplyPtr reply) {
  // The mirror goes down even when the radio reports an error, and it does so before the reply, so
  // the client sees Connected turn false first. The reply still carries the radio's outcome.
  auto done = co_await peripheral->disconnect();
  co_await link_down_op(self, id, std::nullopt);
  reply->answer(done);
}

asio::awaitable<void> read_op(ImplPtr self, std::string path, std::shared_ptr<ble::Peripheral> peripheral,
                              ble::Characteristic c, ReplyPtr reply) {
  auto value = co_await peripheral->read(c);
  if (!value) {
    reply->error("org.bluez.Error.Failed", value.error());
    co_return;
  }
  // BlueZ keeps what it read as the Value and says so.
  std::function<bool()> keep = [self, path, v = *value] {
    self->server->set(path, kCharacteristic, {{"Value", bytes_value(v)}}, {}, true);
    return true;
  };
  (void)co_await self->on_bus(std::move(keep));
  // A D-Bus reply body has to be a tuple; the @ in the format puts the finished byte array into it
  // unchanged.
  reply->ok(g_variant_new("(@ay)", bz::bytes_variant(*value)));
}

// Needs no Impl, because a write changes nothing in the mirror: the Value property stays as it
// was.
asio::awaitable<void> write_op(std::shared_ptr<ble::Peripheral> peripheral, ble::Characteristic c, Bytes value,
                               ble::WriteType type, ReplyPtr reply) {
  auto written = co_await peripheral->write(c, std::move(value), type);
  reply->answer(written);
}

asio::awaitable<void> subscribe_op(ImplPtr self, std::string path, std::shared_ptr<ble::Peripheral> peripheral,
                                   ble::Characteristic c, ReplyPtr reply) {
  auto subscribed = co_await peripheral->subscribe(c);
  if (!subscribed) {
    reply->error("org.bluez.Error.Failed", subscribed.error());
    co_return;
  }
  // Notifying is set only after the radio has accepted the subscription, and before the client
  // gets its answer.
  std::function<bool()> notifying = [self, path] {
    self->server->set(path, kCharacteristic, {{"Notifying", flag(true)}});
    return true;
  };
  (void)co_await self->on_bus(std::move(notifying));
  reply->ok();
}

asio::awaitable<void> start_discovery_op(ImplPtr self, ReplyPtr reply) {
  std::function<std::vector<std::string>()> uuids = [self] {
    // The last filter set wins. Without any, the scan starts with an empty service list.
    return self->filters.empty() ? std::vector<std::string>{} : self->filters.back().uuids;
  };
  auto wanted = co_await self->on_bus(std::move(uuids));
  ble::ScanFilter filter;
  if (wanted) filter.services = *wanted;
  auto started = co_await self->adapter->start_scan(std::move(filter));
  if (!started) {
    reply->error("org.bluez.Error.Failed", started.error());
    co_return;
  }
  std::function<bool()> on = [self] {
    self->discovering = true;
    // A new discovery may find removed devices again, so the hidden ids are forgotten here, before
    // the pass below lists what the radio has.
    self->hidden.clear();
    self->server->set(self->adapter_path, kAdapter, {{"Discovering", flag(true)}});
    return true;
  };
  (void)co_await self->on_bus(std::move(on));
  // One full pass before the answer means that devices the radio already lists are published by
  // the time StartDiscovery returns.
  co_await sync_once(self);
  reply->ok();
}

asio::awaitable<void> stop_discovery_op(ImplPtr self, ReplyPtr reply) {
  auto stopped = co_await self->adapter->stop_scan();
  // Discovering goes to false even if the radio failed to stop, while the reply reports that
  // failure.
  std::function<bool()> off = [self] {
    self->discovering = false;
    self->server->set(self->adapter_path, kAdapter, {{"Discovering", flag(false)}});
    return true;
  };
  (void)co_await self->on_bus(std::move(off));
  reply->answer(stopped);
}

}  // namespace

// Runs on the server thread and must not wait for the radio, so it answers at once or starts a
// coroutine. Coroutines get copies of ids, paths, peripherals and characteristics, because the
// entries behind d and c may be gone by the time they run.
void BluezDouble::Impl::handle(const std::string& path, const std::string& iface, const std::string& method,
                               GVariant* params, GDBusMethodInvocation* invocation) {
  auto reply = std::make_shared<Reply>(invocation);
  auto self = shared_from_this();
  // Counted before the silent check, so tests can see that a call came in even though it gets no
  // answer.
  ++calls[method];
  if (silent.contains(method)) {
    parked.push_back(reply);
    return;
  }
  if (iface == kAdapter) {
    if (method == "SetDiscoveryFilter") {
      // g_variant_get_child_value returns a reference of its own, which has to be released once
      // the map is built.
      GVariant* dict = g_variant_get_child_value(params, 0);
      auto props = bz::property_map(dict);
      g_variant_unref(dict);
      filters.push_back({bz::string_of(props["Transport"]).value_or(""), bz::strings_of(props["UUIDs"])});
      reply->ok();
    } else if (method == "StartDiscovery") {
      if (!powered) return reply->error("org.bluez.Error.NotReady", "Resource Not Ready");
      runtime.spawn(start_discovery_op(self, reply));
    } else if (method == "StopDiscovery") {
      if (!discovering) return reply->error("org.bluez.Error.Failed", "No discovery started");
      runtime.spawn(stop_discovery_op(self, reply));
    } else if (method == "RemoveDevice") {
      const char* device = nullptr;
      // The & in the format borrows the string from params, so it must not be freed and is good
      // only as long as params is.
      g_variant_get(params, "(&o)", &device);
      Dev* d = by_path(device);
      if (!d) return reply->error("org.bluez.Error.DoesNotExist", "Does Not Exist");
      // The id is hidden first, so the next poll does not publish the device again while the radio
      // still lists it.
      hidden.insert(d->id);
      withdraw(*d);
      devices.erase(d->id);
      reply->ok();
    }
    return;
  }
  if (iface == kDevice) {
    Dev* d = by_path(path);
    if (!d) return reply->error("org.freedesktop.DBus.Error.UnknownObject", "no such device");
    if (method == "Connect") {
      if (!powered) return reply->error("org.bluez.Error.NotReady", "Resource Not Ready");
      runtime.spawn(connect_op(self, d->id, reply));
    } else if (method == "Disconnect") {
      runtime.spawn(disconnect_op(self, d->id, d->peripheral, reply));
    } else {
      // Pair and CancelPairing are declared in the introspection data and end up here.
      reply->error("org.bluez.Error.NotSupported", "Operation is not supported");
    }
    return;
  }
  if (iface == kCharacteristic) {
    auto [d, c] = char_by_path(path);
    if (!d || !c) return reply->error("org.freedesktop.DBus.Error.UnknownObject", "no such characteristic");
    if (method == "ReadValue") {
      runtime.spawn(read_op(self, path, d->peripheral, c->c, reply));
    } else if (method == "WriteValue") {
      GVariant* value = g_variant_get_child_value(params, 0);
      GVariant* dict = g_variant_get_child_value(params, 1);
      auto bytes = bz::bytes_of(value);
      auto props = bz::property_map(dict);
      g_variant_unref(value);
      g_variant_unref(dict);
      const auto kind = bz::string_of(props["type"]);
      // Without a type option, the characteristic's own properties decide: one that has write is
      // written with a response, others without. The option overrides this, so "command" on a
      // characteristic that has both goes out without a response. An unknown type keeps the
      // default.
      ble::WriteType type = c->c.has(ble::property::write) ? ble::WriteType::with_response
                                                           : ble::WriteType::without_response;
      if (kind == "command") type = ble::WriteType::without_response;
      if (kind == "request" || kind == "reliable") type = ble::WriteType::with_response;
      runtime.spawn(write_op(d->peripheral, c->c, std::move(bytes), type, reply));
    } else if (method == "StartNotify") {
      runtime.spawn(subscribe_op(self, path, d->peripheral, c->c, reply));
    } else if (method == "StopNotify") {
      // Only the mirror changes here; the radio is not asked to unsubscribe.
      server->set(path, kCharacteristic, {{"Notifying", flag(false)}});
      reply->ok();
    }
    return;
  }
  reply->error("org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
}

BluezDouble::BluezDouble(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<BluezDouble>> BluezDouble::start(std::shared_ptr<platform::ble::Central> radio,
                                                        Options options) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->radio = std::move(radio);
  impl->powered = impl->options.powered;
  impl->runtime.start();
  // The runtime must already be running, since get() blocks until it has finished the coroutine.
  // The radio is passed as a parameter, not captured, because a coroutine's frame keeps its
  // parameters but not the closure, which is a temporary here.
  auto adapters = impl->runtime
                      .spawn_future([](std::shared_ptr<ble::Central> r) -> asio::awaitable<
                                                                            Result<std::vector<std::shared_ptr<ble::Adapter>>>> {
                        co_return co_await r->adapters();
                      }(impl->radio))
                      .get();
  if (!adapters) return fail("the radio lists no adapters: " + adapters.error());
  // Only the first adapter is used. With none, the server still starts but publishes no adapter,
  // and neither polling nor sync() has anything to do.
  if (!adapters->empty()) impl->adapter = adapters->front();

  // Impl owns the server and the server holds this handler, so a shared pointer would keep both
  // alive for good. A call that finds Impl gone is answered with an error.
  std::weak_ptr<Impl> weak = impl;
  auto server = DbusObjectServer::start(impl->options.bus_address, "org.bluez", kIntrospection,
                                        [weak](const std::string& path, const std::string& iface,
                                               const std::string& method, GVariant* params,
                                               GDBusMethodInvocation* invocation) {
                                          if (auto self = weak.lock()) {
                                            self->handle(path, iface, method, params, invocation);
                                          } else {
                                            Reply(invocation).error("org.bluez.Error.Failed", "the BlueZ double ended");
                                          }
                                        });
  if (!server) return fail(server.error());
  impl->server = std::move(*server);
  if (impl->adapter) {
    // The adapter object has to exist before polling starts, because device paths lie below it and
    // clients expect to find it first.
    impl->server->run([&] {
      impl->server->add(impl->adapter_path, {{kAdapter,
                                              {{"Address", str(impl->options.adapter_address)},
                                               {"AddressType", str("public")},
                                               {"Name", str("zelvo-test")},
                                               {"Alias", str("zelvo-test")},
                                               {"Powered", flag(impl->powered)},
                                               {"Discovering", flag(false)},
                                               {"UUIDs", Variant::take(bz::strings_variant({}))}}}});
    });
    impl->runtime.spawn(poll(impl));
  }
  return std::unique_ptr<BluezDouble>(new BluezDouble(std::move(impl)));
}

BluezDouble::~BluezDouble() {
  // The order matters. Parked calls get their error while the server can still send it. The
  // runtime stops before the devices are cleared, so no coroutine is left working on them, and the
  // server goes last because the steps before it use it.
  impl_->stopping = true;
  impl_->server->run([this] { impl_->parked.clear(); });
  impl_->runtime.stop();
  impl_->server->run([this] { impl_->devices.clear(); });
  impl_->server.reset();
}

void BluezDouble::sync() {
  if (!impl_->adapter) return;
  // Gives up after ten seconds without reporting it, so a radio that hangs does not block the test
  // for good.
  impl_->runtime.spawn_future(sync_once(impl_)).wait_for(std::chrono::seconds(10));
}

void BluezDouble::set_powered(bool powered) {
  // Peripherals are collected on the server thread and disconnected after run() has returned, so
  // that thread is not held up while the radio works.
  std::vector<std::shared_ptr<ble::Peripheral>> linked;
  impl_->server->run([&] {
    auto& self = *impl_;
    if (!self.adapter || self.powered == powered) return;
    self.powered = powered;
    PropertyMap change{{"Powered", flag(powered)}};
    if (!powered) {
      self.discovering = false;
      change["Discovering"] = flag(false);
    }
    self.server->set(self.adapter_path, kAdapter, change);
    if (powered) return;
    for (auto& [id, d] : self.devices) {
      // Links that are still coming up are cut as well. Switching power back on restores none of
      // them here; reconcile adopts a link later if the radio reports one.
      if (d.link == Link::down) continue;
      linked.push_back(d.peripheral);
      self.link_down(d);
    }
  });
  // Disconnects run one after another, each with its own limit of ten seconds, and their outcome
  // is ignored because the mirror already shows the links as down.
  for (auto& p : linked) {
    impl_->runtime.spawn_future([](std::shared_ptr<ble::Peripheral> p) -> asio::awaitable<void> {
      (void)co_await p->disconnect();
    }(p)).wait_for(std::chrono::seconds(10));
  }
}

// Has the same effect as RemoveDevice over D-Bus, with an id in place of a path: the device stays
// hidden until a discovery starts. Fails for an id that is not published.
Status BluezDouble::remove_device(const std::string& id) {
  bool found = false;
  impl_->server->run([&] {
    auto it = impl_->devices.find(id);
    if (it == impl_->devices.end()) return;
    found = true;
    impl_->hidden.insert(id);
    impl_->withdraw(it->second);
    impl_->devices.erase(it);
  });
  if (!found) return fail("the BlueZ double publishes no device " + id);
  return {};
}

// Affects calls that arrive from now on. Turning it off does not answer those already parked; they
// get their error when the double ends.
void BluezDouble::set_silent(const std::string& method, bool silent) {
  impl_->server->run([&] {
    if (silent) {
      impl_->silent.insert(method);
    } else {
      impl_->silent.erase(method);
    }
  });
}

int BluezDouble::calls(const std::string& method) const {
  int out = 0;
  impl_->server->run([&] {
    // A method that was not called gives 0, and using find() avoids adding an entry for it.
    if (auto it = impl_->calls.find(method); it != impl_->calls.end()) out = it->second;
  });
  return out;
}

std::vector<BluezDouble::DiscoveryFilter> BluezDouble::discovery_filters() const {
  std::vector<DiscoveryFilter> out;
  // Copied on the server thread, so the caller's list does not change with later filters.
  impl_->server->run([&] { out = impl_->filters; });
  return out;
}

bool BluezDouble::discovering() const {
  bool out = false;
  impl_->server->run([&] { out = impl_->discovering; });
  return out;
}

// Returns an empty string when the id is not published, whether it is unknown, hidden or no longer
// listed by the radio.
std::string BluezDouble::device_path(const std::string& id) const {
  std::string out;
  impl_->server->run([&] {
    if (auto it = impl_->devices.find(id); it != impl_->devices.end()) out = it->second.path;
  });
  return out;
}

}  // namespace zelvo::testing
