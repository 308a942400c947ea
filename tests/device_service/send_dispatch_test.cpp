// The send command as the page calls it, through the dispatcher: it answers the
// send's snapshot or text and pushes a snapshot event either way.

#include <gtest/gtest.h>

#include "devsim/legacy_controller.hpp"
#include "lib/dispatch_test_support.hpp"
#include "platform/ble/sim_central.hpp"

namespace zelvo::device_service::test {
namespace {

using lib::test::answer_of;
using lib::test::Json;
namespace ble = platform::ble;

// Cases call start first, because sim and legacy stay null until then. Requests go by command name
// and JSON arguments through the shell, so a failure is compared as the text the page would get.
class SendCommandTest : public ::testing::Test {
 protected:
  // The scan runs only when there is an adapter to scan with. An ASSERT in here ends start alone,
  // not the case that called it.
  void start(bool has_adapter) {
    sim = std::make_shared<ble::SimCentral>(
        ble::SimCentral::Options{.has_adapter = has_adapter, .timing = ble::SimLinkTiming::instant()});
    legacy = std::make_shared<devsim::LegacyController>();
    sim->add_peripheral("leg-1", legacy);
    auto service = DeviceService::create(sim, std::nullopt);
    // The handle has to be set before the shell takes the service over: without one, emit_snapshot
    // pushes nothing and the event counts below would stay flat.
    service.set_app_handle(shell.handle());
    shell.state().manage(std::make_shared<DeviceService>(std::move(service)));
    if (has_adapter) {
      ASSERT_TRUE(answer_of(shell, "start_ble_scan", Json::object()));
    }
  }
  Result<Json> send(const std::string& text) {
    return answer_of(shell, "send_ble_command", Json{{"deviceId", "leg-1"}, {"commandText", text}});
  }

  std::shared_ptr<ble::SimCentral> sim;
  std::shared_ptr<devsim::LegacyController> legacy;
  zelvo::testing::HeadlessShell shell;
};

TEST_F(SendCommandTest, ASentCommandAnswersTheSnapshotAndPushesOne) {
  start(true);
  // Starting may already have pushed snapshots through its scan, so the cases compare against a
  // count taken after start.
  const auto pushed = shell.events_named("ble://snapshot").size();
  auto sent = send("list_files");
  ASSERT_TRUE(sent) << sent.error();
  // The event shows the command name in capitals, while the size is that of the text: list_files
  // has 10 characters, hence 10 bytes.
  EXPECT_TRUE(sent->at("lastEvent").get<std::string>().starts_with(
      "LIST_FILES sent to ZELVO-LEGACY (10 byte(s), with-response write)."))
      << sent->at("lastEvent");
  // The controller receives the text as typed, in lower case; only the reported name is
  // capitalised.
  EXPECT_EQ(legacy->commands(), std::vector<std::string>{"list_files"});
  // Beside the snapshot, the number the command took.
  EXPECT_EQ(sent->at("sent").at("command"), "LIST_FILES");
  EXPECT_GT(sent->at("sent").at("seq").get<std::uint64_t>(), 0u);
  // The command's own push, besides whatever the listener pushed for the reply.
  EXPECT_GT(shell.events_named("ble://snapshot").size(), pushed);
}

TEST_F(SendCommandTest, ARefusedTextStillPushesTheSnapshot) {
  start(true);
  const auto pushed = shell.events_named("ble://snapshot").size();
  EXPECT_EQ(send("   "), fail("refused: Enter a command before sending it to the device."));
  EXPECT_EQ(send(":20"), fail("refused: Unable to determine the command name from the supplied text."));
  // Exactly one push per refusal: the blank text and the one with nothing before its colon make
  // two.
  EXPECT_EQ(shell.events_named("ble://snapshot").size(), pushed + 2);
  EXPECT_TRUE(legacy->commands().empty());
}

// Nothing was sent, so the command fails; the pushed snapshot says why.
TEST_F(SendCommandTest, WithoutAnAdapterTheSendFails) {
  start(false);
  const std::string sentence = "No system BLE adapter detected. Unable to send the selected command.";
  // The answer puts the kind of failure before the sentence; the snapshot's lastEvent carries the
  // sentence alone.
  EXPECT_EQ(send("GET_SYSTEM"), fail("the link is down: " + sentence));
  const auto events = shell.events_named("ble://snapshot");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().payload.at("lastEvent"), sentence);
  EXPECT_EQ(events.back().payload.at("transportReady"), false);
  EXPECT_EQ(events.back().payload.at("isScanning"), false);
}

TEST_F(SendCommandTest, ADeviceNotOnTheAdapterIsNamedInTheFailure) {
  start(true);
  auto sent = answer_of(shell, "send_ble_command", Json{{"deviceId", "gone-7"}, {"commandText", "get_show"}});
  // The answer names both the command and the device, whereas lastEvent below holds a shorter
  // sentence of its own.
  EXPECT_EQ(sent, fail("the link is down: GET_SHOW was not sent: device gone-7 is not on the BLE adapter. Either Bluetooth is not "
                       "connected to it, or it rebooted and came back with a new address."));
  EXPECT_EQ(shell.events_named("ble://snapshot").back().payload.at("lastEvent"),
            "Device gone-7 could not be found on the BLE adapter.");
}

}  // namespace
}  // namespace zelvo::device_service::test
