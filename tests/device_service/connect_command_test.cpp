// The connect command as the page calls it, through the dispatcher.

#include <gtest/gtest.h>

// Fault records are written with designated initializers naming only the fault
// a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "devsim/legacy_controller.hpp"
#include "lib/dispatch_test_support.hpp"
#include "platform/ble/sim_central.hpp"
#include "support/temp_dir.hpp"

namespace zelvo::device_service::test {
namespace {

using lib::test::answer_of;
using lib::test::Json;
namespace ble = platform::ble;

// Two legacy controllers share one simulated radio: leg-1 accepts a connection, while leg-2
// carries a connect fault that refuses it.
class ConnectCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app handle is set while the service is still a local value, before it is moved into the
    // shared object that the shell's state manages.
    auto service = DeviceService::create(sim, std::nullopt);
    service.set_app_handle(shell.handle());
    shell.state().manage(std::make_shared<DeviceService>(std::move(service)));
    sim->add_peripheral("leg-1", std::make_shared<devsim::LegacyController>());
    refusing = sim->add_peripheral("leg-2", std::make_shared<devsim::LegacyController>());
    refusing->set_faults({.connect_error = "le-connection-abort"});
    // A fatal failure here keeps the test body from running, so no case tries to connect without a
    // scan having been started.
    ASSERT_TRUE(answer_of(shell, "start_ble_scan", Json::object()));
  }

  std::shared_ptr<ble::SimCentral> sim = std::make_shared<ble::SimCentral>(
      ble::SimCentral::Options{.has_adapter = true, .timing = ble::SimLinkTiming::instant()});
  std::shared_ptr<ble::SimPeripheralControl> refusing;
  zelvo::testing::HeadlessShell shell;
};

TEST_F(ConnectCommandTest, AnswersTheSnapshotAndPushesOneWhateverTheOutcome) {
  // The count starts from what SetUp already caused to be pushed, so the checks below measure just
  // the connects: with 3 events before, they expect 4 after leg-1 and 5 after leg-2.
  const auto pushed = shell.events_named("ble://snapshot").size();
  auto connected = answer_of(shell, "connect_ble_device", Json{{"deviceId", "leg-1"}});
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ(connected->at("discoveredDevices")[0].at("connectionState"), "connected");
  EXPECT_EQ(connected->at("lastEvent"),
            "Connected to ZELVO-LEGACY and discovered 3 characteristic(s) on the Zelvo service. Notifications "
            "subscribed.");
  EXPECT_EQ(shell.events_named("ble://snapshot").size(), pushed + 1);

  // The command's answer holds the bare error, while the pushed snapshot's lastEvent puts the
  // device id in front of the same text.
  EXPECT_EQ(answer_of(shell, "connect_ble_device", Json{{"deviceId", "leg-2"}}),
            fail("Unable to connect to device: le-connection-abort"));
  const auto events = shell.events_named("ble://snapshot");
  ASSERT_EQ(events.size(), pushed + 2);
  EXPECT_EQ(events.back().payload.at("lastEvent"),
            "Connect failed for leg-2: Unable to connect to device: le-connection-abort");
  // The id is checked first because the state on the next line is read by position, and index 1
  // has to be leg-2 for it to mean anything.
  EXPECT_EQ(events.back().payload.at("discoveredDevices")[1].at("deviceId"), "leg-2");
  EXPECT_EQ(events.back().payload.at("discoveredDevices")[1].at("connectionState"), "disconnected");
}

}  // namespace
}  // namespace zelvo::device_service::test
