/*
 * Serves a tree of D-Bus objects from one background thread, which runs its own GLib main loop and
 * holds the bus connection. start brings up the loop, then connects and claims the bus name inside
 * a job on that thread. The object map takes no lock, so code elsewhere must reach add, remove,
 * set, get and exists through run or post; the method handler is already on the thread. Changes
 * update the map first and then emit the matching signal, while property reads and
 * GetManagedObjects are answered from the same map. Other method calls go to the handler.
 */
#include "support/dbus_object_server.hpp"

#include "platform/ble/glib_job.hpp"

#include <algorithm>
#include <future>
#include <thread>
#include <utility>

namespace zelvo::testing {

namespace {

constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";

constexpr const char* kObjectManagerXml = R"(<node>
  <interface name='org.freedesktop.DBus.ObjectManager'>
    <method name='GetManagedObjects'><arg type='a{oa{sa{sv}}}' direction='out'/></method>
    <signal name='InterfacesAdded'><arg type='o'/><arg type='a{sa{sv}}'/></signal>
    <signal name='InterfacesRemoved'><arg type='o'/><arg type='as'/></signal>
  </interface>
</node>)";

// Returns a floating variant, so the "@" format or builder that takes it also takes ownership. An
// empty map still gives a valid a{sv}, because the builder is told the type up front.
GVariant* dict_of(const PropertyMap& props) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [k, v] : props) g_variant_builder_add(&builder, "{sv}", k.c_str(), v.get());
  return g_variant_builder_end(&builder);
}

GVariant* interfaces_of(const std::map<std::string, PropertyMap>& interfaces) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sa{sv}}"));
  for (const auto& [name, props] : interfaces) g_variant_builder_add(&builder, "{s@a{sv}}", name.c_str(), dict_of(props));
  return g_variant_builder_end(&builder);
}

using platform::ble::glib::delete_job;
using platform::ble::glib::Job;
using platform::ble::glib::run_job;

}  // namespace

struct DbusObjectServer::Impl {
  struct Object {
    std::uint64_t added = 0;  // lists follow the order objects were added in
    std::map<std::string, PropertyMap> interfaces;
    // GDBus registers one interface at a time, so a path with two interfaces has two ids here, and
    // both must be unregistered.
    std::map<std::string, guint> registrations;
  };

  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;
  // Written once, before the first job is posted, so on_server_thread can read it from other
  // threads without a lock.
  std::thread::id thread_id;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  GDBusNodeInfo* manager_node = nullptr;
  guint manager_registration = 0;
  MethodHandler handler;
  std::map<std::string, Object> objects;
  std::uint64_t next_added = 0;

  // Does not release the connection: close must have done so earlier, on the server thread.
  ~Impl() {
    if (node) g_dbus_node_info_unref(node);
    if (manager_node) g_dbus_node_info_unref(manager_node);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // A null destination broadcasts the signal. Params arrive floating and are consumed either way:
  // by the emit call, or by sinking and dropping them when there is no connection.
  void emit(const std::string& path, const char* iface, const char* signal, GVariant* params) {
    if (connection) g_dbus_connection_emit_signal(connection, nullptr, path.c_str(), iface, signal, params, nullptr);
    else g_variant_unref(g_variant_ref_sink(params));
  }

  GVariant* managed_objects() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
    // The map sorts by path, so the order of adding is restored here. If "/b" was added first (0)
    // and "/a" second (1), the map yields /a, /b but the reply lists /b, /a. The numbers are
    // unique, so the pointers never decide the sort.
    std::vector<std::pair<std::uint64_t, const std::string*>> in_order;
    for (const auto& [path, o] : objects) in_order.emplace_back(o.added, &path);
    std::ranges::sort(in_order);
    for (const auto& [added, path] : in_order) {
      g_variant_builder_add(&builder, "{o@a{sa{sv}}}", path->c_str(), interfaces_of(objects.at(*path).interfaces));
    }
    return g_variant_new("(@a{oa{sa{sv}}})", g_variant_builder_end(&builder));
  }

  // Runs on the server thread. The handler takes over the invocation and has to answer it, at once
  // or later; until then the caller keeps waiting.
  static void method_call(GDBusConnection*, const char*, const char* path, const char* iface, const char* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (std::string_view(iface) == kObjectManager) {
      g_dbus_method_invocation_return_value(invocation, impl->managed_objects());
      return;
    }
    impl->handler(path, iface, method, params, invocation);
  }

  static GVariant* get_property(GDBusConnection*, const char*, const char* path, const char* iface,
                                const char* name, GError** error, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    auto o = impl->objects.find(path);
    if (o != impl->objects.end()) {
      auto i = o->second.interfaces.find(iface);
      if (i != o->second.interfaces.end()) {
        auto p = i->second.find(name);
        // GDBus takes ownership of the returned value, so it gets a reference of its own and the
        // map keeps the stored one.
        if (p != i->second.end()) return g_variant_ref(p->second.get());
      }
    }
    // Also reached for a property that the XML declares but the map lacks, such as one dropped
    // through the invalidated list of set.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No such property '%s'", name);
    return nullptr;
  }

  // With no property setter, clients cannot write properties over the bus; values change through
  // set.
  static constexpr GDBusInterfaceVTable vtable{method_call, get_property, nullptr, {}};

  // Must run on the server thread. Ids are unregistered before the map that holds them is cleared.
  // Closing the connection also gives up the bus name, and the null pointer left behind makes a
  // second call, or one after a failed connect, do nothing.
  void close() {
    if (!connection) return;
    for (auto& [path, o] : objects) {
      for (auto& [iface, id] : o.registrations) g_dbus_connection_unregister_object(connection, id);
    }
    objects.clear();
    if (manager_registration) g_dbus_connection_unregister_object(connection, manager_registration);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    connection = nullptr;
  }
};

DbusObjectServer::DbusObjectServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<DbusObjectServer>> DbusObjectServer::start(const std::string& bus_address,
                                                                  const std::string& name,
                                                                  const char* introspection_xml,
                                                                  MethodHandler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  GError* error = nullptr;
  impl->node = g_dbus_node_info_new_for_xml(introspection_xml, &error);
  if (!impl->node) {
    std::string text = error->message;
    g_error_free(error);
    return fail("introspection XML: " + text);
  }
  impl->manager_node = g_dbus_node_info_new_for_xml(kObjectManagerXml, nullptr);
  auto* raw = impl.get();
  impl->thread = std::thread([raw] {
    g_main_context_push_thread_default(raw->context);
    g_main_loop_run(raw->loop);
    g_main_context_pop_thread_default(raw->context);
  });
  impl->thread_id = impl->thread.get_id();
  std::unique_ptr<DbusObjectServer> server(new DbusObjectServer(std::move(impl)));

  std::string failure;
  // run waits for the job to finish, so capturing failure and the arguments by reference is sound.
  server->run([&] {
    GError* e = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    raw->connection = g_dbus_connection_new_for_address_sync(bus_address.c_str(), flags, nullptr, nullptr, &e);
    if (!raw->connection) {
      failure = std::string("cannot reach the bus: ") + e->message;
      g_error_free(e);
      return;
    }
    // Losing the bus must not end the whole process.
    g_dbus_connection_set_exit_on_close(raw->connection, FALSE);
    // GDBus delivers calls on the main context that is the thread default at registration, which
    // is why this happens inside the job. It also comes before RequestName, so a client that sees
    // the name appear already finds the object manager.
    raw->manager_registration = g_dbus_connection_register_object(
        raw->connection, "/", raw->manager_node->interfaces[0], &Impl::vtable, raw, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(raw->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (!reply) {
      failure = std::string("RequestName: ") + e->message;
      g_error_free(e);
      return;
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    // 1 means this connection became the owner. With flag 4, a name held by someone else gives 3
    // instead of a place in the queue.
    if (answer != 1) failure = name + " is already owned on the bus";
  });
  // Returning destroys server, whose destructor closes the connection if there is one and joins
  // the thread.
  if (!failure.empty()) return fail(failure);
  return server;
}

// Must be called from another thread, since the server thread cannot join itself. The close job
// needs a running loop, so it comes before the quit.
DbusObjectServer::~DbusObjectServer() {
  run([this] { impl_->close(); });
  g_main_loop_quit(impl_->loop);
  impl_->thread.join();
  // Dispatches what was still queued when the loop stopped, now on the destroying thread. The
  // connection is already null, so such work emits nothing.
  while (g_main_context_iteration(impl_->context, FALSE)) {
  }
}

// From another thread the job is queued and this returns at once. On the server thread, while the
// loop runs, GLib calls the job before post returns.
void DbusObjectServer::post(std::function<void()> job) {
  g_main_context_invoke_full(impl_->context, G_PRIORITY_DEFAULT, run_job, new Job(std::move(job)), delete_job);
}

void DbusObjectServer::run(std::function<void()> job) {
  if (on_server_thread()) {
    job();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  post([&] {
    job();
    done.set_value();
  });
  finished.wait();
}

bool DbusObjectServer::on_server_thread() const { return std::this_thread::get_id() == impl_->thread_id; }

// Adds only interfaces the path does not have yet; one already present keeps its values, which are
// changed through set. A path that gains an interface later keeps its original place in the list.
void DbusObjectServer::add(const std::string& path, std::map<std::string, PropertyMap> interfaces) {
  auto [it, fresh] = impl_->objects.try_emplace(path);
  auto& object = it->second;
  if (fresh) object.added = impl_->next_added++;
  std::map<std::string, PropertyMap> added;
  for (auto& [iface, props] : interfaces) {
    if (object.interfaces.contains(iface)) continue;
    // Interfaces missing from the introspection XML cannot be registered and are skipped.
    GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(impl_->node, iface.c_str());
    if (!info || !impl_->connection) continue;
    const guint id = g_dbus_connection_register_object(impl_->connection, path.c_str(), info, &Impl::vtable,
                                                       impl_.get(), nullptr, nullptr);
    if (!id) continue;
    object.registrations[iface] = id;
    // Copied here first, because the next line moves the properties out for the signal.
    object.interfaces[iface] = props;
    added[iface] = std::move(props);
  }
  if (added.empty()) return;
  impl_->emit("/", kObjectManager, "InterfacesAdded", g_variant_new("(o@a{sa{sv}})", path.c_str(), interfaces_of(added)));
}

// Unregisters before signalling, so a client that hears of the removal can no longer reach the
// object. Unknown paths are ignored.
void DbusObjectServer::remove(const std::string& path) {
  auto it = impl_->objects.find(path);
  if (it == impl_->objects.end()) return;
  std::vector<std::string> names;
  for (auto& [iface, id] : it->second.registrations) {
    if (impl_->connection) g_dbus_connection_unregister_object(impl_->connection, id);
    names.push_back(iface);
  }
  impl_->objects.erase(it);
  impl_->emit("/", kObjectManager, "InterfacesRemoved",
              g_variant_new("(o@as)", path.c_str(), platform::ble::bluez::strings_variant(names)));
}

// Stores the changes and sends one PropertiesChanged from the object's own path. Setting a stored
// 5 to 5 again sends nothing unless always is true, which lets a repeated value still be
// announced.
void DbusObjectServer::set(const std::string& path, const std::string& iface, const PropertyMap& changed,
                           const std::vector<std::string>& invalidated, bool always) {
  auto o = impl_->objects.find(path);
  if (o == impl_->objects.end()) return;
  auto i = o->second.interfaces.find(iface);
  if (i == o->second.interfaces.end()) return;
  PropertyMap sent;
  for (const auto& [k, v] : changed) {
    auto& slot = i->second[k];
    if (slot == v && !always) continue;
    slot = v;
    sent[k] = v;
  }
  std::vector<std::string> dropped;
  for (const auto& k : invalidated) {
    // Only names that were really stored are reported as invalidated.
    if (i->second.erase(k)) dropped.push_back(k);
  }
  if (sent.empty() && dropped.empty()) return;
  impl_->emit(path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
              g_variant_new("(s@a{sv}@as)", iface.c_str(), dict_of(sent),
                            platform::ble::bluez::strings_variant(dropped)));
}

// Gives an empty Variant when the path, interface or property is missing, so callers need no
// separate check first.
Variant DbusObjectServer::get(const std::string& path, const std::string& iface, const std::string& name) const {
  auto o = impl_->objects.find(path);
  if (o == impl_->objects.end()) return {};
  auto i = o->second.interfaces.find(iface);
  if (i == o->second.interfaces.end()) return {};
  auto p = i->second.find(name);
  return p == i->second.end() ? Variant{} : p->second;
}

bool DbusObjectServer::exists(const std::string& path) const { return impl_->objects.contains(path); }

}  // namespace zelvo::testing
