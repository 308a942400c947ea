#pragma once

// A device service on the simulated radio with short limits, a secure
// controller (behind a BentController that records writes and can bend what the
// controller sends), its enrollment key in a memory credential store, captured
// log lines and an application handle that records events.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "adoption/ble/bent_controller.hpp"
#include "device_service/device_service.hpp"
#include "devsim/secure_controller.hpp"
#include "enrollment_store/enrollment_store.hpp"
#include "platform/credentials/memory_credentials.hpp"
#include "platform/log/log.hpp"
#include "service_fixture.hpp"
#include "support/log_capture.hpp"

namespace zelvo::device_service::test {

using adoption::testing::BentController;

inline Limits short_limits() {
  using std::chrono::milliseconds;
  Limits l;
  l.connect = milliseconds(300);
  l.discovery = milliseconds(300);
  l.listener_ready = milliseconds(800);
  l.session_start_reply = milliseconds(300);
  l.unlock_reply = milliseconds(300);
  l.listener_idle = milliseconds(40);
  l.legacy_quiet = milliseconds(60);
  l.legacy_quiet_max = milliseconds(400);
  l.secure_quiet = milliseconds(60);
  l.secure_quiet_max = milliseconds(400);
  return l;
}

using zelvo::testing::LogCapture;

// Records events, and whether the service's state lock was free when each was
// emitted (probed from another thread, so a held lock shows as a time-out).
class RecordingApp final : public platform::shell::AppHandle {
 public:
  struct Event {
    std::string name;
    platform::shell::Json payload;
    bool state_lock_free = false;
  };

  // The watched service holds this app as its handle, so the watch must end
  // with the test (unwatch) or the two keep each other alive.
  void watch(const DeviceService& service) {
    std::lock_guard lock(mutex_);
    service_ = std::make_shared<DeviceService>(service);
  }
  void unwatch() {
    std::shared_ptr<DeviceService> dropped;
    std::lock_guard lock(mutex_);
    dropped = std::exchange(service_, nullptr);
  }

  Status emit(std::string_view event, const platform::shell::Json& payload) override {
    std::shared_ptr<DeviceService> service;
    {
      std::lock_guard lock(mutex_);
      service = service_;
    }
    bool free = true;
    if (service) {
      auto probe = std::async(std::launch::async, [service] { (void)service->with_ble_state([](auto&) {}); });
      free = probe.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready;
    }
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload, free});
    return {};
  }
  Result<std::filesystem::path> app_data_dir() const override { return fail("none"); }
  Result<std::filesystem::path> resource_dir() const override { return fail("none"); }
  void run_on_main(std::function<void()> job) override { job(); }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> named(std::string_view name) const {
    std::vector<Event> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<DeviceService> service_;
  std::vector<Event> events_;
};

inline std::array<std::uint8_t, 32> test_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> key{};
  key.fill(fill);
  return key;
}

class LinkTest : public ServiceTest {
 protected:
  static constexpr const char* kId = "sec-1";

  void SetUp() override {
    ServiceTest::SetUp();
    enrollment_store::use_credential_store(std::make_shared<platform::credentials::MemoryCredentials>());
    serial = std::string("ZV-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  void TearDown() override {
    ServiceTest::TearDown();
    app->unwatch();
  }

  // The secure controller, enrolled with `key`; `store` puts the same key in the
  // enrollment store under its serial.
  void add_secure(devsim::SecureControllerOptions options = {}, bool store = true,
                  std::optional<ble::SimLinkTiming> timing = std::nullopt) {
    options.serial = options.serial == devsim::SecureControllerOptions{}.serial ? serial : options.serial;
    if (options.enrollment_keys.empty()) options.enrollment_keys = {test_key(0x42)};
    controller = std::make_shared<devsim::SecureController>(options);
    bent = std::make_shared<BentController>(controller);
    control = sim->add_peripheral(kId, bent, timing);
    if (store) {
      ASSERT_TRUE(enrollment_store::store_key(options.serial, test_key(0x42)));
    }
    radio_sees_everything();
  }

  DeviceService start(Limits limits = short_limits()) {
    auto s = make_service(limits);
    app->watch(s);
    s.set_app_handle(app);
    return s;
  }

  std::shared_ptr<ble::Peripheral> peripheral(const DeviceService& s, const std::string& id = kId) {
    return run(rt, [s, id]() -> asio::awaitable<std::shared_ptr<ble::Peripheral>> {
      auto adapter = co_await s.primary_adapter();
      auto p = co_await find_peripheral_by_id(*adapter, id);
      co_return *p;
    }());
  }

  template <class F>
  auto state(const DeviceService& s, F&& read) {
    auto value = s.with_ble_state(std::forward<F>(read));
    EXPECT_TRUE(value);
    return *value;
  }

  // Writes that reached the controller on one characteristic.
  std::vector<Bytes> writes_on(std::string_view uuid) const {
    std::vector<Bytes> out;
    for (auto& w : bent->writes()) {
      if (w.uuid == uuid) out.push_back(w.value);
    }
    return out;
  }

  std::string serial;
  std::shared_ptr<devsim::SecureController> controller;
  std::shared_ptr<BentController> bent;
  std::shared_ptr<ble::SimPeripheralControl> control;
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  LogCapture logs;
};

}  // namespace zelvo::device_service::test
