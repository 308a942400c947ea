#pragma once

// The local-network side of simulated secure controllers. A real controller
// that has joined WiFi also answers on the network; here each one gets a LAN
// controller of its own on a loopback address of this machine, holding the
// same firmware model (files, media, player), on the controller's own ports
// (TCP 5886, UDP 5885, provisioning 5887). The controller reports that address
// as its WiFi address once it has joined a network, and its LAN key is the one
// last set over Bluetooth (none until then, so nothing opens before; nor
// while the controller is off the network). Nothing
// is announced over mDNS: the application reaches it by the address it reports.
//
// Each address is drawn at random in 127.0.0.0/8 (never 127.0.0.1), one per
// controller, so that applications started side by side on one machine never
// meet each other's controllers.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devsim/lan_controller.hpp"
#include "devsim/sim_devices.hpp"

namespace zelvo::devsim {

struct LanTwinOptions {
  std::uint16_t tcp_port = 5886;
  std::uint16_t udp_port = 5885;
  std::uint16_t provision_port = 5887;
  // Addresses tried first, in order, before drawing (tests).
  std::vector<std::string> addresses{};
  // How many addresses are tried per controller before it is left without one.
  int attempts = 32;
};

struct LanTwin {
  std::string id;       // the simulated controller's id
  std::string address;  // the loopback address it listens on
  std::shared_ptr<LanController> controller;
};

class LanTwins {
 public:
  // Starts a twin for every secure controller among `devices`, on a thread of
  // its own; one that finds no free address is left out (said on standard error).
  explicit LanTwins(const std::vector<SimDevice>& devices, LanTwinOptions options = {});
  // Stops every twin and the thread.
  ~LanTwins();
  LanTwins(const LanTwins&) = delete;
  LanTwins& operator=(const LanTwins&) = delete;

  const std::vector<LanTwin>& twins() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::devsim
