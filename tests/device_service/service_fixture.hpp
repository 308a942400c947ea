#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "device_service/device_service.hpp"
#include "fake_radio.hpp"
#include "platform/ble/bluez_central.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "support/bluez_double.hpp"
#include "support/private_bus.hpp"
#include "support/temp_dir.hpp"

namespace zelvo::device_service::test {

using platform::runtime::testing::run;

// The suites run on the simulated radio, and once more (the CTest names
// starting "bluez.") with ZELVO_TEST_BLE_BACKEND=bluez: through the BlueZ
// central and the BlueZ double carrying the same simulated radio, on a private
// bus of the test's own.
inline bool over_bluez() {
  const char* backend = std::getenv("ZELVO_TEST_BLE_BACKEND");
  return backend && std::string_view(backend) == "bluez";
}

// A service on a simulated radio (instant link timing, wrapped so that radio
// operations can be made to fail) with its managed-device file in a fresh
// temporary directory.
class ServiceTest : public platform::runtime::testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    use_radio(sim);
  }
  void TearDown() override { rt.stop(); }

  // The radio the service talks to from now on: `next` itself, or BlueZ
  // carrying it.
  void use_radio(std::shared_ptr<ble::SimCentral> next) {
    sim = std::move(next);
    if (!over_bluez()) {
      radio = std::make_shared<FaultyCentral>(sim);
      return;
    }
    if (!bus) {
      auto started = zelvo::testing::PrivateBus::start();
      ASSERT_TRUE(started) << started.error();
      bus = std::move(*started);
    }
    bluez.reset();
    bluez_double.reset();
    auto published = zelvo::testing::BluezDouble::start(sim, {.bus_address = bus->address()});
    ASSERT_TRUE(published) << published.error();
    bluez_double = std::move(*published);
    bluez = std::make_shared<ble::BluezCentral>(ble::BluezOptions{.bus_address = bus->address()});
    radio = std::make_shared<FaultyCentral>(bluez);
  }

  // A central that finds no adapter: over BlueZ, a bus on which BlueZ does not
  // answer.
  std::shared_ptr<ble::Central> no_adapter_central() {
    if (!over_bluez()) return test::no_adapter_central();
    if (!empty_bus) {
      auto started = zelvo::testing::PrivateBus::start();
      EXPECT_TRUE(started) << started.error();
      if (!started) return test::no_adapter_central();
      empty_bus = std::move(*started);
    }
    return std::make_shared<ble::BluezCentral>(
        ble::BluezOptions{.bus_address = empty_bus->address(), .report_absent = [](const std::string&) {}});
  }

  // Over BlueZ: lets the double publish what the simulated radio shows now and
  // the backend apply it, as the radio itself would show it at once.
  void settle() {
    if (!bluez_double) return;
    bluez_double->sync();
    auto settled = run(rt, bluez->settle());
    EXPECT_TRUE(settled) << settled.error();
  }

  // The central under the service, without the fault wrapper.
  std::shared_ptr<ble::Central> bare_radio() const {
    if (bluez) return bluez;
    return sim;
  }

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
    settle();
  }

  // Connects and discovers a peripheral directly on the radio.
  void connect_and_discover(const std::string& id) {
    settle();
    run(rt, [this, id]() -> asio::awaitable<void> {
      auto adapters = co_await bare_radio()->adapters();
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
  // Destroyed in reverse: the wrapper, the backend, the double, the buses.
  std::unique_ptr<zelvo::testing::PrivateBus> bus;
  std::unique_ptr<zelvo::testing::PrivateBus> empty_bus;
  std::unique_ptr<zelvo::testing::BluezDouble> bluez_double;
  std::shared_ptr<ble::BluezCentral> bluez;
  std::shared_ptr<ble::SimCentral> sim = std::make_shared<ble::SimCentral>(
      ble::SimCentral::Options{.has_adapter = true, .timing = ble::SimLinkTiming::instant()});
  std::shared_ptr<FaultyCentral> radio;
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
