#pragma once

// The central on BlueZ, the Linux Bluetooth service, over the system bus
// (DBUS_SYSTEM_BUS_ADDRESS when set, so tests can point it at a private bus).
//
// The backend keeps its own D-Bus connection and a thread of its own running
// that connection's main loop: every call goes out and every signal is applied
// there, and the runtime's coroutines only wait for the answers, so no runtime
// thread ever blocks on the bus. Every call carries a time limit.
//
// What it publishes through the central interface:
// - adapters: org.bluez.Adapter1 objects that are powered (a powered-off adapter
//   counts as none; one that is switched off after it was handed out refuses
//   scans and connections until it is on again);
// - peripherals: org.bluez.Device1 objects of that adapter, in the order the
//   backend first saw them, identified by their Bluetooth address (stable across
//   runs); their name, RSSI, manufacturer data, service data and service UUIDs
//   come from the object list and PropertiesChanged signals;
// - GATT: GattService1 and GattCharacteristic1 objects once ServicesResolved,
//   reads, writes with and without response, StartNotify with Value changes as
//   notifications; the link going down (Connected false) ends every stream.
// A device that disappears (InterfacesRemoved) fails every call still waiting
// on it at once.

#include "platform/ble/central.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zelvo::platform::ble {

using BluezDuration = std::chrono::steady_clock::duration;

// Time limits of the backend's D-Bus calls. The device service bounds its own
// steps more tightly; these keep every call bounded whoever calls.
struct BluezLimits {
  BluezDuration call = std::chrono::seconds(10);       // any call not named below
  BluezDuration connect = std::chrono::seconds(30);    // Device1.Connect
  BluezDuration services = std::chrono::seconds(30);   // waiting for ServicesResolved
  BluezDuration startup = std::chrono::seconds(5);     // connecting to the bus and listing objects
};

struct BluezOptions {
  // The bus to use; empty: the system bus (DBUS_SYSTEM_BUS_ADDRESS when set).
  std::string bus_address{};
  BluezLimits limits{};
  // Where the one line saying that BlueZ does not answer goes; empty: standard
  // error under the tag "[ble]".
  std::function<void(const std::string&)> report_absent{};
};

class BluezCentral final : public Central {
 public:
  // Starts connecting at once; adapters() waits for the first object list.
  explicit BluezCentral(BluezOptions options = {});
  ~BluezCentral() override;
  BluezCentral(const BluezCentral&) = delete;
  BluezCentral& operator=(const BluezCentral&) = delete;

  // Empty when BlueZ does not answer on the bus (said once on standard error)
  // or has no powered adapter.
  asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> adapters() override;

  // Waits until everything org.bluez sent before this call has been applied
  // (one round trip to the service): lets a test look at state it just changed
  // on the service's side.
  asio::awaitable<Status> settle();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace zelvo::platform::ble
