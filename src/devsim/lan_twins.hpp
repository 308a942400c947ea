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

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
  std::string serial;   // what its system.json says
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

  // The twins as started; read it before anything moves them (on_network is safe at any time).
  const std::vector<LanTwin>& twins() const;
  // The twins whose controller has joined WiFi: what a browse of the network finds.
  std::vector<LanTwin> on_network() const;
  // Starts the controller's network side again at another loopback address, as
  // a controller that rejoined its network under a new lease does; the new
  // address, or none for an id without a twin or when no address is free.
  std::optional<std::string> move(const std::string& id);
  // The same, to the address given (none when it cannot be taken).
  std::optional<std::string> move_to(const std::string& id, const std::string& address);
  // Two controllers trade addresses, as when a router hands each the other's
  // lease; false for an id without a twin or when an address cannot be taken.
  bool swap(const std::string& a, const std::string& b);
  // Turns the fault knobs of the controller's network side (kept when it moves);
  // false for an id without a twin.
  bool set_faults(const std::string& id, const LanFaults& faults);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Moves twins when a test asks, through a file of lines, each line carried out
// once, when it appears beyond those already read:
//   <id>              moves that controller to another address
//   <id> <address>    moves it to that address
//   swap <id> <id>    the two trade addresses
// Read every `period` while it exists (only runs that name it start one).
class LanMoveFile {
 public:
  LanMoveFile(std::filesystem::path file, LanTwins& twins, std::chrono::milliseconds period = std::chrono::milliseconds(200));
  LanMoveFile(const LanMoveFile&) = delete;
  LanMoveFile& operator=(const LanMoveFile&) = delete;
  // Moves the controllers the file names more often than before.
  void read_now();

 private:
  std::filesystem::path file_;
  LanTwins& twins_;
  std::size_t carried_out_ = 0;
  std::jthread thread_;
};

// Turns twins' fault knobs when a test asks, through a file: one line per
// controller, its id and the knobs it has on ("sim-secure-1 silent": its
// command lane takes requests and answers none, as a route that no longer
// answers its checks, while its live-output datagrams still arrive;
// "ota-stays-active": its update status says an update runs, as a controller
// stuck in an update, whatever the update itself does). A
// controller the file no longer names has its knobs off again. Read every
// `period`; a missing file turns every knob off.
class LanFaultsFile {
 public:
  LanFaultsFile(std::filesystem::path file, LanTwins& twins, std::chrono::milliseconds period = std::chrono::milliseconds(100));
  LanFaultsFile(const LanFaultsFile&) = delete;
  LanFaultsFile& operator=(const LanFaultsFile&) = delete;
  void read_now();

 private:
  std::filesystem::path file_;
  LanTwins& twins_;
  std::string last_;
  std::vector<std::string> named_;
  std::jthread thread_;
};

// The LAN fault file of a description file: "<description>.lan-faults".
std::filesystem::path lan_faults_file_for(const std::filesystem::path& description);

}  // namespace zelvo::devsim
