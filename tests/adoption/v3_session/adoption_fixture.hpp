/*
 * Builds the environment in which the adoption commands run and offers helpers to drive and
 * inspect it. SetUp installs a fresh credential store and a serial of the test's own before it
 * starts the service; a test then adds controllers, runs coroutines to their result through run,
 * and looks at the outcome through the service state, the recorded writes, the events and the log.
 * hold_channel puts the service into the state that follows an unlock, so tests can check what a
 * command does to it.
 */
#pragma once

// A device service on the simulated radio with short limits, its managed-device
// file in a temporary data directory, secure controllers behind BentControllers
// (which record the writes that reach them), enrollment keys in a memory
// credential store, an application handle that records events, and captured
// log lines.

#include "adoption/ble/bent_controller.hpp"
#include "adoption/ble/gatt.hpp"
#include "adoption/v3_session/session.hpp"
#include "device_service/device_service.hpp"
#include "devsim/secure_controller.hpp"
#include "enrollment_store/enrollment_store.hpp"
#include "platform/credentials/memory_credentials.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "support/temp_dir.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace zelvo::adoption::testing {

namespace pble = platform::ble;
using device_service::BleServiceState;
using device_service::DeviceService;

using zelvo::testing::LogCapture;

// Keeps event names and drops their payloads, so tests compare which events went out and in what
// order. The mutex covers an emit that comes from another thread than the test's.
class RecordingApp final : public platform::shell::AppHandle {
 public:
  explicit RecordingApp(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  Status emit(std::string_view event, const platform::shell::Json&) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event);
    return {};
  }
  Result<std::filesystem::path> app_data_dir() const override { return data_dir_; }
  Result<std::filesystem::path> resource_dir() const override { return fail("none"); }
  // Runs the job at once on the calling thread, so nothing is left queued when the caller returns.
  void run_on_main(std::function<void()> job) override { job(); }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, which stays valid while further events arrive.
    return events_;
  }

 private:
  std::filesystem::path data_dir_;
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Options changed from the defaults by `change` (designated initializers would
// have to name every field).
template <class F>
devsim::SecureControllerOptions secure(F change) {
  devsim::SecureControllerOptions o;
  change(o);
  return o;
}

// Keeps the waits short so that tests which run into a timeout finish quickly. Fields not set here
// keep their defaults.
inline device_service::Limits short_limits() {
  using std::chrono::milliseconds;
  device_service::Limits l;
  l.adoption_scan_window = milliseconds(1);
  l.adoption_reply = milliseconds(150);
  l.connect = milliseconds(300);
  l.discovery = milliseconds(300);
  l.unlock_reply = milliseconds(300);
  l.session_start_reply = milliseconds(300);
  l.listener_ready = milliseconds(300);
  l.listener_idle = milliseconds(40);
  // The hung-read test expects the text "timed out after 200 ms", so a change here must be made
  // there too.
  l.device_info_read = milliseconds(200);
  l.secure_write = milliseconds(300);
  return l;
}

class AdoptionTest : public platform::runtime::testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // The fixture keeps its own pointer to the store so that a test can make later writes fail.
    credentials = std::make_shared<platform::credentials::MemoryCredentials>();
    enrollment_store::use_credential_store(credentials);
    // The process store caches keys by serial: one serial per test.
    serial = std::string("ZV-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Replaces the placeholder service that the member initializer made.
    service = start_service();
  }
  // This runs before the fixture's members are destroyed, so the runtime stops while the service
  // and the radio still exist.
  void TearDown() override { rt.stop(); }

  std::filesystem::path managed_file() const { return dir.path() / "managed-ble-devices.json"; }

  DeviceService start_service() {
    // The radio and the managed-device file are shared between calls, so a second call acts as a
    // restart of the app: the new service knows what the file holds.
    auto s = DeviceService::create(central, managed_file(), short_limits());
    s.set_app_handle(app);
    return s;
  }

  // A secure controller with this test's serial unless the options name another.
  std::shared_ptr<BentController> add_secure(const std::string& id, devsim::SecureControllerOptions o = {}) {
    // The check compares with the default serial, so an option that names that very default is
    // replaced as well.
    if (o.serial == devsim::SecureControllerOptions{}.serial) o.serial = serial;
    auto controller = std::make_shared<devsim::SecureController>(o);
    // Three handles lead to one device: the controller for its pairing state and faults, the radio
    // control for link-level faults, and the returned wrapper for the recorded writes and failing
    // reads.
    auto bent = std::make_shared<BentController>(controller);
    controllers[id] = controller;
    controls[id] = central->add_peripheral(id, bent);
    return bent;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return platform::runtime::testing::run(rt, std::move(task));
  }

  // Taking the front needs at least one adapter, which the fixture's radio is created with.
  std::shared_ptr<pble::Adapter> adapter() { return run(central->adapters()).value().front(); }

  std::shared_ptr<pble::Peripheral> peripheral(const std::string& id) {
    // The list is held in a local variable because a loop directly over value() of a temporary
    // could outlive what it refers to.
    const auto listed = run(adapter()->peripherals()).value();
    for (const auto& p : listed) {
      if (p->id() == id) return p;
    }
    return nullptr;
  }
  bool connected(const std::string& id) {
    auto p = peripheral(id);
    // False covers three cases: a peripheral not seen yet, a link that is down and a query that
    // failed.
    return p && run(p->is_connected()).value_or(false);
  }
  // Brings the link up as the device service would, outside the command.
  void connect_first(const std::string& id) {
    (void)run(adapter()->start_scan({}));
    (void)run(adapter()->stop_scan());
    // The peripheral can be found here only because the short scan above has let the adapter see
    // it.
    auto p = peripheral(id);
    ASSERT_TRUE(p);
    ASSERT_TRUE(run(p->connect()));
    ASSERT_TRUE(run(p->discover_services()));
  }

  // What the device service holds once it has unlocked a device: the link and
  // a proven channel, as its own unlock leaves them.
  void hold_channel(const std::string& id, const channel::EnrollmentKey& key) {
    connect_first(id);
    auto p = peripheral(id);
    // The notification stream is taken before the first request so that a quick reply is not
    // missed.
    auto stream = run(p->notifications()).value();
    auto opened = run(v3_session::open_channel(*p, *stream, {.reply = std::chrono::milliseconds(300)}));
    ASSERT_TRUE(opened) << opened.error();
    // The answer to Prove arrives as a notification on the Auth characteristic, so the
    // subscription has to come first.
    ASSERT_TRUE(run(v3_session::subscribe_auth(*p)));
    ASSERT_EQ(run(v3_session::prove(*p, *stream, *opened, key, {.reply = std::chrono::milliseconds(300)})),
              v3::ProveOutcome::Authorized);
    // The channel is moved away only now, since prove still works on it.
    auto held = std::make_shared<device_service::LockedSecureChannel>(std::move(*opened));
    // The channel and both markers are entered in one call, so the service never sees a channel
    // without its authorization.
    ASSERT_TRUE(service.with_ble_state([&](BleServiceState& s) {
      s.v3_channels[id] = held;
      s.v3_authorized.insert(id);
      s.v1_sessions_established.insert(id);
    }));
  }

  bool holds_channel(const std::string& id) {
    auto held = service.with_ble_state([&](const BleServiceState& s) { return s.v3_channels.contains(id); });
    EXPECT_TRUE(held);
    return held && *held;
  }

  static std::vector<Bytes> writes_on(const BentController& bent, std::string_view uuid) {
    std::vector<Bytes> out;
    for (auto& w : bent.writes()) {
      if (w.uuid == uuid) out.push_back(w.value);
    }
    return out;
  }

  std::optional<enrollment_store::EnrollmentKey> stored_key(const std::string& s) {
    // A read error fails the test, while a store that simply has no key for the serial gives an
    // empty optional without a failure.
    auto key = enrollment_store::get_key(s);
    EXPECT_TRUE(key) << key.error();
    return key ? *key : std::nullopt;
  }

  template <class F>
  auto state(F&& read) {
    auto value = service.with_ble_state(std::forward<F>(read));
    EXPECT_TRUE(value);
    // The value is returned by copy, so nothing the test holds refers to service state after the
    // call.
    return *value;
  }

  bool managed(const std::string& id) {
    return state([&](const BleServiceState& s) { return s.managed_device_ids.contains(id); });
  }

  // Members are initialized in this order: app needs the path of dir, and service needs central.
  zelvo::testing::TempDir dir;
  std::shared_ptr<pble::SimCentral> central = std::make_shared<pble::SimCentral>(
      pble::SimCentral::Options{.has_adapter = true, .timing = pble::SimLinkTiming::instant()});
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>(dir.path());
  std::shared_ptr<platform::credentials::MemoryCredentials> credentials;
  std::string serial;
  // Stands in until SetUp; it has no managed-device file, short limits or app handle.
  DeviceService service = DeviceService::create(central, std::nullopt);
  std::map<std::string, std::shared_ptr<devsim::SecureController>> controllers;
  std::map<std::string, std::shared_ptr<pble::SimPeripheralControl>> controls;
  LogCapture log;
};

}  // namespace zelvo::adoption::testing
