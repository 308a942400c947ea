// The device service's commands as the page calls them, through the dispatcher.

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "fake_radio.hpp"
#include "lib/ble_backend.hpp"
#include "lib/dispatch_test_support.hpp"
#include "lib/startup.hpp"
#include "devsim/sim_devices.hpp"
#include "platform/ble/sim_central.hpp"
#include "support/bluez_double.hpp"
#include "support/private_bus.hpp"
#include "support/temp_dir.hpp"

namespace zelvo::device_service::test {
namespace {

using lib::test::answer_of;
using lib::test::Json;
using zelvo::testing::HeadlessShell;

// Puts a DeviceService on a simulated radio into the state of a headless shell. A command then
// takes the page's route: through the dispatcher to the service held there, with pushed events
// collected by the shell, where the tests count them.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache commands take their directory from the shell, while the service gets its file path
    // below. Both lie in the same temporary directory.
    shell.set_app_data_dir(dir.path());
    manage(DeviceService::create(sim, dir.path() / "managed-ble-devices.json"));
  }

  void manage(DeviceService service) {
    // The service needs the handle to push snapshots, so it is set before the service moves into
    // the shared state. A later call of manage() puts another service in place of the first.
    service.set_app_handle(shell.handle());
    shell.state().manage(std::make_shared<DeviceService>(std::move(service)));
  }
  // Looks the service up on each call, so it follows a replacement by manage(). Do not keep the
  // reference across one.
  DeviceService& service() { return *shell.state().get<DeviceService>(); }

  // Declared first and so destroyed last: the directory outlives the shell and the service that
  // writes into it.
  zelvo::testing::TempDir dir;
  std::shared_ptr<ble::SimCentral> sim = std::make_shared<ble::SimCentral>(
      ble::SimCentral::Options{.has_adapter = true, .timing = ble::SimLinkTiming::instant()});
  HeadlessShell shell;
};

TEST_F(CommandsTest, ScanCommandsAnswerASnapshotAndPushOne) {
  sim->add_peripheral("dev-1", std::make_shared<AdvertisingDevice>(named("ZELVO-1", -61)));
  auto started = answer_of(shell, "start_ble_scan", Json::object());
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->at("isScanning"), true);
  ASSERT_EQ(started->at("discoveredDevices").size(), 1u);
  EXPECT_EQ(started->at("discoveredDevices")[0].at("deviceId"), "dev-1");
  EXPECT_EQ(started->at("discoveredDevices")[0].at("lastSeenRssi"), -61);
  // Waits before counting, since the push need not have arrived when the command answers.
  ASSERT_TRUE(shell.wait_for_events(1, std::chrono::seconds(5)));
  EXPECT_EQ(shell.events_named("ble://snapshot").size(), 1u);

  auto stopped = answer_of(shell, "stop_ble_scan", Json::object());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->at("isScanning"), false);
  auto init = answer_of(shell, "initialize_ble", Json::object());
  ASSERT_TRUE(init);
  EXPECT_EQ(init->at("lastEvent"), "System BLE adapter detected. 1 Zelvo device(s) currently cached.");
  // One push each from start, stop and initialize makes three; the check at the end of the test
  // finds the same three.
  EXPECT_EQ(shell.events_named("ble://snapshot").size(), 3u);

  // The poll and the device list push nothing.
  auto polled = answer_of(shell, "get_ble_scan_snapshot", Json::object());
  ASSERT_TRUE(polled);
  // The key counts, 8 here and 27 per device below, pin the shape the page receives, so a field
  // added or lost fails the test.
  EXPECT_EQ(polled->size(), 8u);
  auto listed = answer_of(shell, "list_known_devices", Json::object());
  ASSERT_TRUE(listed);
  ASSERT_TRUE(listed->is_array());
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].size(), 27u);
  EXPECT_EQ(shell.events_named("ble://snapshot").size(), 3u);
}

TEST_F(CommandsTest, AFailedStartStillPushesTheUnchangedState) {
  auto faulty = std::make_shared<FaultyCentral>(sim);
  // Only the start of a scan fails; other calls go through to the simulated radio.
  faulty->set({.start_scan = "powered off"});
  manage(DeviceService::create(faulty, std::nullopt));
  EXPECT_EQ(answer_of(shell, "start_ble_scan", Json::object()), fail("Unable to start BLE scan: powered off"));
  ASSERT_TRUE(shell.wait_for_events(1, std::chrono::seconds(5)));
  // The page hears about it although the command failed, and what it gets says that no scan is
  // running.
  EXPECT_EQ(shell.events_named("ble://snapshot").back().payload.at("isScanning"), false);
}

TEST_F(CommandsTest, AnUnusableStateAnswersItsText) {
  // An exception that escapes the closure makes the state unusable. It reaches this caller, while
  // the commands below answer with a fixed text instead of reading state that may be half changed.
  EXPECT_THROW((void)service().with_ble_state([](BleServiceState&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  for (const char* name :
       {"get_ble_scan_snapshot", "list_known_devices", "start_ble_scan", "stop_ble_scan", "initialize_ble"}) {
    EXPECT_EQ(answer_of(shell, name, Json::object()), fail("BLE service state is unavailable")) << name;
  }
  auto caps = answer_of(shell, "get_app_capabilities", Json::object());
  ASSERT_TRUE(caps);  // never fails
  // The simulated adapter is still there; ready is false because the state can no longer be used.
  EXPECT_EQ(caps->at("transports")[0].at("ready"), false);
}

TEST_F(CommandsTest, RssiAndCapabilities) {
  EXPECT_EQ(answer_of(shell, "read_device_rssi", Json{{"peripheralId", "nobody"}}),
            fail("Peripheral not found: nobody"));
  auto caps = answer_of(shell, "get_app_capabilities", Json::object());
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->at("appName"), "Zelvo Control Voduro");
  EXPECT_EQ(caps->at("transports")[0].at("ready"), true);
}

TEST_F(CommandsTest, FileCacheCommands) {
  // Nothing has been saved yet: a missing cache loads as an empty object and not as an error.
  EXPECT_EQ(answer_of(shell, "load_ble_file_cache", Json{{"deviceId", "AB:CD"}}), Json::object());
  EXPECT_EQ(answer_of(shell, "save_ble_cache_entry",
                      Json{{"deviceId", "AB:CD"}, {"key", "show"}, {"md5", "m"}, {"content", "c"}}),
            Json(nullptr));
  auto loaded = answer_of(shell, "load_ble_file_cache", Json{{"deviceId", "AB:CD"}});
  ASSERT_TRUE(loaded);
  // Compared as text, so the order of the fields counts as well: md5 before content.
  EXPECT_EQ(loaded->dump(), R"({"show":{"md5":"m","content":"c"}})");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "ble-file-cache" / "AB-CD.json"));

  // The directory is asked for again on each command, so a failure that sets in later reaches both
  // load and save with its own text.
  shell.set_app_data_dir(fail("no home directory"));
  EXPECT_EQ(answer_of(shell, "load_ble_file_cache", Json{{"deviceId", "x"}}), fail("no home directory"));
  EXPECT_EQ(
      answer_of(shell, "save_ble_cache_entry", Json{{"deviceId", "x"}, {"key", "k"}, {"md5", "m"}, {"content", "c"}}),
      fail("no home directory"));
}

TEST_F(CommandsTest, ManagedDevicesSurviveARestart) {
  sim->add_peripheral("dev-1", std::make_shared<AdvertisingDevice>(named("ZELVO-1")));
  ASSERT_TRUE(answer_of(shell, "start_ble_scan", Json::object()));
  ASSERT_TRUE(service().mark_device_adopted("dev-1", "Porch"));

  HeadlessShell restarted;
  restarted.set_app_data_dir(dir.path());
  // A new radio without peripherals, but the same file: what this service knows about dev-1 can
  // only have come from disk.
  auto again = DeviceService::create(std::make_shared<ble::SimCentral>(), dir.path() / "managed-ble-devices.json");
  restarted.state().manage(std::make_shared<DeviceService>(again));
  auto snap = answer_of(restarted, "get_ble_scan_snapshot", Json::object());
  ASSERT_TRUE(snap);
  // Not yet seen by the new radio: the rebuild lists only what the adapter reports.
  EXPECT_TRUE(snap->at("discoveredDevices").empty());
  auto managed = again.with_ble_state([](const BleServiceState& s) { return s.managed_device_names; });
  ASSERT_TRUE(managed);
  // The map runs from name to id, so Porch leads to dev-1.
  EXPECT_EQ(managed->at("Porch"), "dev-1");
}

// --- The backend the executable picks

class EnvVar {
 public:
  // Sets the variable for the lifetime of the object, or removes it when value is nullopt. The
  // environment belongs to the whole process, so a value left behind would reach the tests that
  // run later.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string before the change, because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Tells unset from empty: old_ has no value if the variable did not exist, and then it is
  // removed again instead of being set to an empty text.
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object. The tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// setup chooses the backend from the environment, so the EnvVar objects must exist before this is
// called. The shell ends with the call and only the answer gets out.
Result<Json> start_scan_after_setup(const zelvo::testing::TempDir& data) {
  HeadlessShell shell;
  shell.set_app_data_dir(data.path());
  EXPECT_TRUE(lib::setup(shell));
  return answer_of(shell, "start_ble_scan", Json::object());
}

TEST(BackendTest, SimulatedControllersFromTheSettingsFile) {
  zelvo::testing::TempDir data;
  auto devices = data.write("devices.json", R"([{"kind": "legacy", "id": "sim-legacy-1", "name": "ZELVO-4F2A"},
                                                {"kind": "secure", "id": "sim-secure-1", "name": "ZELVO-5C1D"}])");
  EnvVar backend("ZELVO_BLE_BACKEND", "sim");
  EnvVar file("ZELVO_SIM_DEVICES", devices.string());
  auto snap = start_scan_after_setup(data);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->at("transportReady"), true);
  ASSERT_EQ(snap->at("discoveredDevices").size(), 2u);
  EXPECT_EQ(snap->at("discoveredDevices")[0].at("deviceId"), "sim-legacy-1");
  // The entry of kind secure is the one marked with the adoption protocol, and the snapshot lists
  // the devices in the order of the file.
  EXPECT_EQ(snap->at("discoveredDevices")[1].at("isAdoptionProtocol"), true);
}

TEST(BackendTest, ABadDevicesFileGivesAnEmptyRadio) {
  zelvo::testing::TempDir data;
  // Readable JSON, but the entry has neither an id nor a name.
  auto devices = data.write("devices.json", R"([{"kind": "legacy"}])");
  EnvVar backend("ZELVO_BLE_BACKEND", "sim");
  EnvVar file("ZELVO_SIM_DEVICES", devices.string());
  ::testing::internal::CaptureStderr();
  // Called directly so that the captured output holds its message alone. setup chooses the backend
  // a second time further down.
  auto central = lib::central_from_settings();
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ble] ZELVO_SIM_DEVICES " + devices.string()), std::string::npos) << err;
  // The first line break is also the last character, so exactly one line was written.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;  // one line
  auto snap = start_scan_after_setup(data);
  ASSERT_TRUE(snap);
  // A bad file costs the devices and not the adapter: the transport is ready and the scan starts,
  // with nothing to find.
  EXPECT_EQ(snap->at("transportReady"), true);
  EXPECT_TRUE(snap->at("discoveredDevices").empty());
}

TEST(BackendTest, WithoutBluezOnTheSystemBusTheDefaultHasNoAdapter) {
  auto bus = zelvo::testing::PrivateBus::start();
  if (!bus) GTEST_SKIP() << bus.error();
  zelvo::testing::TempDir data;
  // Removes any choice made in the surrounding environment, so the default backend is what gets
  // tested.
  EnvVar backend("ZELVO_BLE_BACKEND", std::nullopt);
  // Points the system bus at the private one. A BlueZ running on the host would otherwise answer
  // and change the result.
  EnvVar system_bus("DBUS_SYSTEM_BUS_ADDRESS", (*bus)->address());
  ::testing::internal::CaptureStderr();
  auto snap = start_scan_after_setup(data);
  const auto err = ::testing::internal::GetCapturedStderr();
  // The scan command fails with the sentence: nothing scans.
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error(), "No system BLE adapter detected. Enable Bluetooth and retry the scan.");
  // Compared in full, so nothing else may be written to the error stream during setup and scan.
  EXPECT_EQ(err,
            "[ble] BlueZ does not answer on the system bus (org.bluez is not on the bus): running without a "
            "Bluetooth adapter\n");
}

TEST(BackendTest, TheDefaultFindsControllersThroughBluez) {
  auto bus = zelvo::testing::PrivateBus::start();
  if (!bus) GTEST_SKIP() << bus.error();
  // This radio stands behind the BlueZ double and is not given to the service, which can find the
  // controller only over the bus.
  auto radio = std::make_shared<ble::SimCentral>();
  ASSERT_TRUE(devsim::add_sim_devices(R"([{"kind": "legacy", "id": "C0:FF:EE:00:00:0A", "name": "ZELVO-4F2A"}])",
                                      *radio));
  // Has to be up before setup runs, which would otherwise find no BlueZ and go on without an
  // adapter. The double gets the same bus address as the service.
  auto bluez = zelvo::testing::BluezDouble::start(radio, {.bus_address = (*bus)->address()});
  ASSERT_TRUE(bluez) << bluez.error();
  zelvo::testing::TempDir data;
  EnvVar backend("ZELVO_BLE_BACKEND", std::nullopt);
  EnvVar system_bus("DBUS_SYSTEM_BUS_ADDRESS", (*bus)->address());
  auto snap = start_scan_after_setup(data);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->at("transportReady"), true);
  ASSERT_EQ(snap->at("discoveredDevices").size(), 1u);
  // The id given to the simulated device comes back unchanged after the way over the bus.
  EXPECT_EQ(snap->at("discoveredDevices")[0].at("deviceId"), "C0:FF:EE:00:00:0A");
  EXPECT_EQ(snap->at("discoveredDevices")[0].at("name"), "ZELVO-4F2A");
}

}  // namespace
}  // namespace zelvo::device_service::test
