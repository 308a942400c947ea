#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "device_service/device_service.hpp"
#include "fake_radio.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "support/temp_dir.hpp"

namespace zelvo::device_service::test {

using platform::runtime::testing::run;

// A service on a simulated radio (instant link timing, wrapped so that radio
// operations can be made to fail) with its managed-device file in a fresh
// temporary directory.
class ServiceTest : public platform::runtime::testing::RuntimeTest {
 protected:
  void TearDown() override { rt.stop(); }

  std::filesystem::path managed_file() const { return dir.path() / "managed-ble-devices.json"; }

  DeviceService make_service(Limits limits = {}) { return DeviceService::create(radio, managed_file(), limits); }

  std::shared_ptr<ble::SimPeripheralControl> add(std::string id, ble::PeripheralProperties advertisement,
                                                 std::vector<ble::Service> services = {}) {
    return sim->add_peripheral(std::move(id),
                               std::make_shared<AdvertisingDevice>(std::move(advertisement), std::move(services)));
  }

  // Lets the adapter see every peripheral in range without the service scanning.
  void radio_sees_everything() {
    run(rt, [this]() -> asio::awaitable<void> {
      auto adapters = co_await sim->adapters();
      (void)co_await adapters->front()->start_scan({});
    }());
  }

  // Connects and discovers a peripheral directly on the radio.
  void connect_and_discover(const std::string& id) {
    run(rt, [this, id]() -> asio::awaitable<void> {
      auto adapters = co_await sim->adapters();
      auto peripherals = co_await adapters->front()->peripherals();
      for (auto& p : *peripherals) {
        if (p->id() != id) continue;
        EXPECT_TRUE(co_await p->connect());
        EXPECT_TRUE(co_await p->discover_services());
      }
    }());
  }

  static BleScanSnapshot state_of(const DeviceService& service) {
    auto taken = service.with_ble_state([](const BleServiceState& s) { return snapshot(s); });
    EXPECT_TRUE(taken);
    return taken ? *taken : BleScanSnapshot{};
  }

  std::string read_file(const std::filesystem::path& path) const {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Polls `done` until it holds or a generous limit passes (only a hang reaches it).
  static bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + platform::runtime::testing::kHang;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }

  zelvo::testing::TempDir dir;
  std::shared_ptr<ble::SimCentral> sim = std::make_shared<ble::SimCentral>(
      ble::SimCentral::Options{.has_adapter = true, .timing = ble::SimLinkTiming::instant()});
  std::shared_ptr<FaultyCentral> radio = std::make_shared<FaultyCentral>(sim);
};

inline const BleDeviceSession* session_in(const BleScanSnapshot& snap, const std::string& id) {
  for (const auto& s : snap.discovered_devices) {
    if (s.device_id == id) return &s;
  }
  return nullptr;
}

// From a snapshot that is about to go away (state_of(...)) only a copy can be
// had: a pointer into it would dangle at the end of the statement.
inline std::optional<BleDeviceSession> session_in(BleScanSnapshot&& snap, const std::string& id) {
  if (const auto* found = session_in(snap, id)) return *found;
  return std::nullopt;
}

}  // namespace zelvo::device_service::test
