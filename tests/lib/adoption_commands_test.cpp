// The adoption commands through the dispatcher, on a simulated secure
// controller: probed, adopted (its key in the keyring, managed across a
// restart), unlocked, connected by the device service and reset.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <string>

#include "devsim/secure_controller.hpp"
#include "dispatch_test_support.hpp"
#include "enrollment_store/enrollment_store.hpp"
#include "platform/credentials/memory_credentials.hpp"
#include "support/temp_dir.hpp"

namespace zelvo::lib::test {
namespace {

using namespace std::chrono_literals;

// The waits set here run from 1 ms to 1 s, so a lost reply ends its step quickly instead of
// stalling the test. Fields not named keep the defaults of Limits.
device_service::Limits short_limits() {
  device_service::Limits l;
  l.adoption_scan_window = 1ms;
  l.adoption_reply = 300ms;
  l.connect = 300ms;
  l.discovery = 300ms;
  l.unlock_reply = 300ms;
  l.session_start_reply = 300ms;
  l.listener_ready = 300ms;
  l.listener_idle = 40ms;
  l.secure_reply = 1s;
  return l;
}

// Each test gets one simulated central with one secure controller, sec-1, an in-memory credential
// store and a temporary data directory. Commands go in through the shell, and the tests also look
// straight into the controller and the store.
class AdoptionThroughDispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    credentials = std::make_shared<platform::credentials::MemoryCredentials>();
    // The store is set through a free function, not handed to the service, so it stays in place
    // when manage() builds another one. A new, empty store per test keeps a key adopted in one
    // test from counting in the next.
    enrollment_store::use_credential_store(credentials);
    devsim::SecureControllerOptions o;
    o.serial = "ZV-DISPATCH-1";
    o.model = "Brava Stage";
    controller = std::make_shared<devsim::SecureController>(o);
    central->add_peripheral("sec-1", controller);
    shell.set_app_data_dir(dir.path());
    manage();
  }

  // Each call builds a new service over the same central and the same managed-ble-devices.json,
  // which lets a second call stand in for a restart. The service has its app handle before the
  // shell's state can give it to a command.
  void manage() {
    auto service = std::make_shared<device_service::DeviceService>(
        device_service::DeviceService::create(central, dir.path() / "managed-ble-devices.json", short_limits()));
    service->set_app_handle(shell.handle());
    shell.state().manage(service);
  }

  std::vector<Json> sessions() {
    auto snapshot = answer_of(shell, "get_ble_scan_snapshot", Json::object());
    // A failed snapshot reads as no sessions, so managed_ids() is then empty too.
    if (!snapshot) return {};
    return (*snapshot)["discoveredDevices"];
  }
  std::vector<std::string> managed_ids() {
    std::vector<std::string> ids;
    for (const auto& session : sessions()) {
      if (session["status"] == "managed") ids.push_back(session["deviceId"]);
    }
    return ids;
  }
  // The service connects its managed devices by itself and unlocks them with
  // their stored key; the channel it then holds is what the reset needs.
  bool eventually_holds_channel(const std::string& id) {
    auto service = shell.state().get<device_service::DeviceService>();
    // Up to 500 tries with 10 ms between them, about 5 s in all. A state that can't be read counts
    // as not yet, because held is tested before it is dereferenced.
    for (int i = 0; i < 500; ++i) {
      auto held = service->with_ble_state(
          [&](const device_service::BleServiceState& s) { return s.v3_channels.contains(id); });
      if (held && *held) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Members are destroyed from the last to the first, so the shell goes first and the temporary
  // directory goes last.
  zelvo::testing::TempDir dir;
  std::shared_ptr<platform::ble::SimCentral> central = std::make_shared<platform::ble::SimCentral>(
      platform::ble::SimCentral::Options{.has_adapter = true, .timing = platform::ble::SimLinkTiming::instant()});
  std::shared_ptr<platform::credentials::MemoryCredentials> credentials;
  std::shared_ptr<devsim::SecureController> controller;
  zelvo::testing::HeadlessShell shell;
};

TEST_F(AdoptionThroughDispatcher, ProbeAdoptUnlockAndReset) {
  const Json id{{"peripheralId", "sec-1"}};

  auto probe = answer_of(shell, "probe_device_auth", id);
  ASSERT_TRUE(probe) << probe.error();
  // The comparison is on the dumped text, so the order of the keys counts as well as their values.
  EXPECT_EQ(probe->dump(), R"({"authModel":3,"serial":"ZV-DISPATCH-1","model":"Brava Stage"})");

  auto candidates = answer_of(shell, "adoption_scan", Json{{"timeoutSecs", 0}});
  ASSERT_TRUE(candidates) << candidates.error();
  EXPECT_EQ(candidates->dump(), R"([{"peripheral_id":"sec-1","name":"ZELVO-SECURE","rssi":-52}])");

  auto adopted = answer_of(shell, "adopt_v3", Json{{"peripheralId", "sec-1"}, {"peerLabel", "Porch"}});
  ASSERT_TRUE(adopted) << adopted.error();
  EXPECT_EQ((*adopted)["kind"], "enrolled");
  EXPECT_EQ((*adopted)["serial"], "ZV-DISPATCH-1");
  // The key is filed under the controller's serial, not under the peripheral id that the commands
  // take.
  EXPECT_TRUE(credentials->peek(enrollment_store::kCredentialService, "ZV-DISPATCH-1"));
  EXPECT_FALSE(shell.events_named("ble://snapshot").empty());

  auto unlocked = answer_of(shell, "unlock_v3", id);
  ASSERT_TRUE(unlocked) << unlocked.error();
  EXPECT_EQ(unlocked->dump(), R"({"kind":"authorized"})");

  // A new service, as after a restart, still manages it, connects it and
  // unlocks it with the stored key; the reset goes over that link and channel.
  manage();
  EXPECT_EQ(managed_ids(), std::vector<std::string>{"sec-1"});
  ASSERT_TRUE(eventually_holds_channel("sec-1"));
  std::filesystem::create_directories(dir.path() / "ble-file-cache");
  // The cache file is planted so that the check after the reset proves a removal; without it that
  // check would pass for a file that never existed.
  std::ofstream(dir.path() / "ble-file-cache" / "sec-1.json") << "{}";

  auto reset = answer_of(shell, "adoption_reset_device", id);
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_TRUE(reset->is_null());
  EXPECT_EQ(controller->state().resets, 1u);
  EXPECT_FALSE(controller->enrolled());
  EXPECT_FALSE(credentials->peek(enrollment_store::kCredentialService, "ZV-DISPATCH-1"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ble-file-cache" / "sec-1.json"));
  EXPECT_TRUE(managed_ids().empty());
}

// Unlocking runs a handshake of its own on the controller, which replaces the
// channel the device service held on its link; the service's next request must
// still reach the controller, over a fresh channel.
TEST_F(AdoptionThroughDispatcher, UnlockOnTheServicesLinkLeavesTheServiceAbleToSend) {
  auto adopted = answer_of(shell, "adopt_v3", Json{{"peripheralId", "sec-1"}, {"peerLabel", "Porch"}});
  ASSERT_TRUE(adopted) << adopted.error();
  ASSERT_TRUE(answer_of(shell, "connect_ble_device", Json{{"deviceId", "sec-1"}}));
  // Without this wait the unlock could run before the service had a channel, and nothing would be
  // replaced.
  ASSERT_TRUE(eventually_holds_channel("sec-1"));

  auto unlocked = answer_of(shell, "unlock_v3", Json{{"peripheralId", "sec-1"}});
  ASSERT_TRUE(unlocked) << unlocked.error();
  EXPECT_EQ(unlocked->dump(), R"({"kind":"authorized"})");

  auto sent = answer_of(shell, "send_ble_command", Json{{"deviceId", "sec-1"}, {"commandText", "SET_NAME:Porch 2"}});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(controller->state().name, "Porch 2");
}

TEST_F(AdoptionThroughDispatcher, AnswersAreErrorTextsUnchanged) {
  // sec- is a prefix of the real id sec-1, so a lookup that accepts partial ids would answer
  // instead of failing.
  auto unknown = answer_of(shell, "probe_device_auth", Json{{"peripheralId", "sec-"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "peripheral not found: sec-");

  // Nothing was adopted in this test, so the store is empty. A missing key is an ordinary answer
  // with a kind, not an error.
  auto needs = answer_of(shell, "unlock_v3", Json{{"peripheralId", "sec-1"}});
  ASSERT_TRUE(needs) << needs.error();
  EXPECT_EQ(needs->dump(), R"({"kind":"needsEnrollment"})");

  controller->set_pairing_mode(false);
  // Closed pairing is also a successful answer; it carries the serial and, as variant, the model
  // set in SetUp().
  auto closed = answer_of(shell, "adopt_v3", Json{{"peripheralId", "sec-1"}, {"peerLabel", ""}});
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(closed->dump(), R"({"kind":"notPairable","serial":"ZV-DISPATCH-1","variant":"Brava Stage"})");
}

}  // namespace
}  // namespace zelvo::lib::test
