#pragma once

// A small D-Bus service of the tests' own: it owns a well-known name on a bus,
// serves objects whose interfaces come from introspection XML, keeps their
// properties (Get and GetAll answer from them; PropertiesChanged is sent on
// every change), and answers org.freedesktop.DBus.ObjectManager at "/" with
// InterfacesAdded and InterfacesRemoved as objects come and go. Method calls
// go to one handler. Everything runs on the server's own thread.

#include "platform/ble/bluez_variant.hpp"
#include "platform/common/result.hpp"

#include <gio/gio.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zelvo::testing {

using platform::ble::bluez::PropertyMap;
using platform::ble::bluez::Variant;

class DbusObjectServer {
 public:
  // Owns `invocation` and answers it (now or later, from any thread).
  using MethodHandler = std::function<void(const std::string& path, const std::string& iface,
                                           const std::string& method, GVariant* params,
                                           GDBusMethodInvocation* invocation)>;

  static Result<std::unique_ptr<DbusObjectServer>> start(const std::string& bus_address, const std::string& name,
                                                          const char* introspection_xml, MethodHandler handler);
  // Unregisters everything, gives up the name and ends the thread.
  ~DbusObjectServer();
  DbusObjectServer(const DbusObjectServer&) = delete;
  DbusObjectServer& operator=(const DbusObjectServer&) = delete;

  // Runs `job` on the server's thread: post() returns at once, run() waits for
  // it (never call run() from the server's thread).
  void post(std::function<void()> job);
  void run(std::function<void()> job);
  bool on_server_thread() const;

  // Server thread only.
  void add(const std::string& path, std::map<std::string, PropertyMap> interfaces);
  void remove(const std::string& path);
  // Sends PropertiesChanged with the values that differ and the names dropped;
  // with `always`, every value given is sent (a notification repeating the last
  // value is still a notification).
  void set(const std::string& path, const std::string& iface, const PropertyMap& changed,
           const std::vector<std::string>& invalidated = {}, bool always = false);
  Variant get(const std::string& path, const std::string& iface, const std::string& name) const;
  bool exists(const std::string& path) const;

  struct Impl;

 private:
  explicit DbusObjectServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::testing
