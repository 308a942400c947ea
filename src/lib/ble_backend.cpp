#include "lib/ble_backend.hpp"

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devsim/link_control.hpp"
#include "devsim/lan_twins.hpp"
#include "devsim/sim_devices.hpp"
#include "lib/lan_discovery.hpp"
#include "lib/settings.hpp"
#include "platform/ble/bluez_central.hpp"
#include "platform/ble/sim_central.hpp"

namespace zelvo::lib {
namespace {

namespace ble = platform::ble;

// The service sees a system without an adapter and says so in its sentences.
class CentralWithoutAdapter final : public ble::Central {
 public:
  asio::awaitable<Result<std::vector<std::shared_ptr<ble::Adapter>>>> adapters() override {
    co_return std::vector<std::shared_ptr<ble::Adapter>>{};
  }
};

// The simulated controllers' network side, for as long as the program runs.
std::unique_ptr<devsim::LanTwins>& lan_twins() {
  static std::unique_ptr<devsim::LanTwins> twins;
  return twins;
}

// Tests have a controller come back under a new Bluetooth id, as one whose
// address rotates does, through a file beside the description: one line
// "<id> <new id>" per rotation, each carried out once, in the file's order,
// read every 200 ms. Lives as long as the program, as the watchers below.
class RotationFile {
 public:
  RotationFile(std::filesystem::path file, std::weak_ptr<ble::SimCentral> central)
      : file_(std::move(file)), central_(std::move(central)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        read_now();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }

 private:
  void read_now() {
    std::ifstream in(file_);
    if (!in) return;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (line.find_first_not_of(" \t\r") != std::string::npos) lines.push_back(line);
    }
    for (; carried_out_ < lines.size(); ++carried_out_) {
      std::istringstream words(lines[carried_out_]);
      std::string from, to;
      words >> from >> to;
      auto central = central_.lock();
      if (!central || to.empty()) continue;
      if (auto rotated = central->rotate_id(from, to); !rotated) {
        std::cerr << "[sim] could not give " << from << " the id " << to << ": " << rotated.error() << '\n';
      }
    }
  }

  std::filesystem::path file_;
  std::weak_ptr<ble::SimCentral> central_;
  std::size_t carried_out_ = 0;
  std::jthread thread_;
};

}  // namespace

std::shared_ptr<ble::Central> central_without_adapter() { return std::make_shared<CentralWithoutAdapter>(); }

std::shared_ptr<ble::Central> central_from_settings() {
  // BlueZ on the system bus; when it does not answer, the backend runs without
  // an adapter and says so once on standard error.
  if (settings::ble_backend() != "sim") return std::make_shared<ble::BluezCentral>();
  auto central = std::make_shared<ble::SimCentral>();
  if (auto file = settings::sim_devices_file()) {
    if (auto added = devsim::add_sim_devices_from_file(*file, *central); !added) {
      std::cerr << "[ble] ZELVO_SIM_DEVICES " << file->string()
                << " not used, no simulated controllers: " << added.error() << '\n';
    } else {
      // Tests drop and restore the controllers' links through a file beside the
      // description, and the description's own link drops come on time. The
      // watcher is never destroyed: it lives as long as the process, and ending
      // with it, like the controllers it holds, avoids an order of destruction
      // at exit.
      new devsim::LinkFileWatcher(devsim::link_file_for(*file), std::make_shared<devsim::LinkControl>(*added), *added);
      auto rotations = *file;
      rotations += ".rotations";
      new RotationFile(rotations, central);
      // Their network side, on loopback addresses of this machine, for as long
      // as the program runs.
      auto& twins = lan_twins();
      twins = std::make_unique<devsim::LanTwins>(*added);
      for (const auto& twin : twins->twins()) {
        std::cerr << "[sim] " << twin.id << " answers on the network at " << twin.address << " once it has joined WiFi\n";
      }
      // Tests turn the network sides' fault knobs through a file beside the
      // description; never destroyed, as the link watcher above.
      new devsim::LanFaultsFile(devsim::lan_faults_file_for(*file), *twins);
      if (auto moves = settings::sim_lan_moves_file()) {
        // Never destroyed, as the link watcher above.
        new devsim::LanMoveFile(*moves, *twins);
        set_simulated_network([] {
          std::vector<LanDevice> found;
          for (const auto& twin : lan_twins()->on_network()) {
            found.push_back({.name = "zelvo-" + twin.serial, .serial = twin.serial, .ip = twin.address,
                             .addresses = {twin.address}, .hostname = twin.address});
          }
          return found;
        });
      }
    }
  }
  return central;
}

}  // namespace zelvo::lib
