#pragma once

// A double of BlueZ for tests: it owns org.bluez on a (private) bus and
// publishes a central's radio behind BlueZ's interfaces — the adapter as
// org.bluez.Adapter1, every peripheral the adapter has seen as
// org.bluez.Device1, and on connection their GATT services and characteristics
// as GattService1 and GattCharacteristic1. Calls are carried out on the radio
// (usually a SimCentral with the simulated controllers of src/devsim), so a
// simulated controller answers through the BlueZ backend as it does through
// the simulated radio: its texts, timing and faults included.
//
// It follows the radio by looking at it every `poll` and on every call: new and
// vanished peripherals, advertisement changes, links the radio dropped (or
// opened itself). A discovery error closes the link, as BlueZ does.

#include "platform/ble/central.hpp"
#include "platform/common/result.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace zelvo::testing {

class BluezDouble {
 public:
  struct Options {
    std::string bus_address;  // required
    std::string adapter_address = "00:1A:7D:DA:71:13";
    bool powered = true;
    std::uint16_t mtu = 247;
    std::chrono::milliseconds poll{5};
  };

  struct DiscoveryFilter {
    std::string transport;
    std::vector<std::string> uuids;
  };

  static Result<std::unique_ptr<BluezDouble>> start(std::shared_ptr<platform::ble::Central> radio, Options options);
  ~BluezDouble();
  BluezDouble(const BluezDouble&) = delete;
  BluezDouble& operator=(const BluezDouble&) = delete;

  // Publishes what the radio shows now, links it opened or dropped included,
  // before returning.
  void sync();
  void set_powered(bool powered);
  // The device leaves the object list (InterfacesRemoved) until the next
  // StartDiscovery; calls still running on it are left to finish.
  Status remove_device(const std::string& id);
  // The named method (such as "Connect" or "WriteValue") is never answered
  // while set; the calls left waiting fail when the double ends.
  void set_silent(const std::string& method, bool silent = true);

  // How many calls of the named method reached the double.
  int calls(const std::string& method) const;

  std::vector<DiscoveryFilter> discovery_filters() const;
  bool discovering() const;
  // The object path of a device, empty when it is not published.
  std::string device_path(const std::string& id) const;

  struct Impl;

 private:
  explicit BluezDouble(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelvo::testing
