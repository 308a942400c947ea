// The typed entry points the dispatcher calls, on a runtime, with a recording
// application handle: the bundled-image list, the flash command's early
// failures, and a simulated controller identified and flashed end to end.

#include "firmware_flash/commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "devsim/usb_device.hpp"
#include "firmware_flash/console.hpp"
#include "platform/runtime/runtime.hpp"
#include "usb_fixtures.hpp"

namespace zelvo::firmware_flash {
namespace {

using devsim::ResetLogic;
using devsim::UsbDevice;
using devsim::UsbDeviceOptions;
using testing::RecordingApp;
using testing::ScratchResources;

constexpr std::uint32_t MiB = 1024 * 1024;

// Gives each test a started runtime and stops it afterwards. The commands are coroutines, so tests
// hand them to run() and get a plain result back.
class UsbCommands : public ::testing::Test {
 protected:
  void SetUp() override { runtime_.start(); }
  void TearDown() override { runtime_.stop(); }

  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the test's own thread until the task ends on the runtime. There is no time limit, so
    // a command that never finishes hangs the test.
    return runtime_.spawn_future(std::move(task)).get();
  }

  platform::runtime::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(UsbCommands, BundledFirmwareListsThePresentImagesInModelOrder) {
  ScratchResources resources;
  auto app = std::make_shared<RecordingApp>(resources.path());
  EXPECT_EQ(usb_bundled_firmware(app)->dump(), "[]");

  // varlo is written first but must be listed second: the answer follows the order of the models,
  // not the order in which the files appeared.
  resources.put("firmware/zelvo-v2-esp32s3-varlo.factory.bin", testing::make_image(64));
  resources.put("firmware/zelvo-brava-esp32s3.factory.bin", testing::make_image(64));
  resources.put("firmware/zelvo-lumo-mp3.bin", testing::make_image(64));  // not the name looked for
  EXPECT_EQ(usb_bundled_firmware(app)->dump(), R"(["brava","varlo"])");

  // A resource directory that cannot be resolved gives an empty list here, while the flash command
  // reports it as an error.
  auto unresolved = std::make_shared<RecordingApp>(fail("no resource directory"));
  EXPECT_EQ(usb_bundled_firmware(unresolved)->dump(), "[]");
}

TEST_F(UsbCommands, FlashFailsEarlyForUnknownVariantsAndMissingImages) {
  ScratchResources resources;
  auto app = std::make_shared<RecordingApp>(resources.path());
  // No port is listed and the opener is a default one, so the failures below have to be found
  // without a working device.
  auto env = UsbEnv{std::make_shared<testing::FakeEnumerator>(std::vector<platform::serial::PortRecord>{}),
                    platform::serial::PortOpener{}, testing::fast_limits()};
  // Variant names are matched by case: "brava" is a known model, "Brava" is not.
  EXPECT_EQ(run(usb_flash_firmware(runtime_, app, "/dev/ttyACM0", "Brava", env)),
            fail("Unknown firmware variant: Brava"));
  EXPECT_EQ(run(usb_flash_firmware(runtime_, app, "/dev/ttyACM0", "nixel", env)),
            fail("Unknown firmware variant: nixel"));
  // torvi is a known variant, so this gets past the name check and fails on the missing image
  // instead.
  EXPECT_EQ(run(usb_flash_firmware(runtime_, app, "/dev/ttyACM0", "torvi", env)),
            fail("No torvi firmware is bundled in this app build yet."));
  auto unresolved = std::make_shared<RecordingApp>(fail("no bundle"));
  EXPECT_EQ(run(usb_flash_firmware(runtime_, unresolved, "/dev/ttyACM0", "torvi", env)),
            fail("resolve bundled firmware: no bundle"));

  // The image is now found, but its first byte is 0xE8 where 0xE9 is required, so it is refused
  // for its content.
  resources.put("firmware/zelvo-torvi-esp32s3.factory.bin", Bytes{0xE8, 0x00, 0x00, 0x2F});
  EXPECT_EQ(run(usb_flash_firmware(runtime_, app, "/dev/ttyACM0", "torvi", env)),
            fail("Bundled firmware image is not a valid ESP image (missing 0xE9 magic)."));
  // None of the refusals may send a progress event, or the interface would show a flash that never
  // began.
  EXPECT_TRUE(app->events().empty());
}

TEST_F(UsbCommands, ListPortsAnswersAJsonArrayOnTheRealSystem) {
  // Called without an environment, this looks at the machine's real ports. What is plugged in
  // varies, so just the shape of the answer is checked.
  auto ports = usb_list_ports();
  ASSERT_TRUE(ports);
  EXPECT_TRUE(ports->is_array());
}

// The whole road: the controller shows up as a USB port, answers its serial and
// firmware information on the console, then takes a new image through its ROM
// bootloader with progress events, and boots it.
TEST_F(UsbCommands, SimulatedControllerIsIdentifiedAndFlashedEndToEnd) {
  UsbDeviceOptions options;
  options.reset_logic = ResetLogic::usb_serial_jtag;
  options.bootloader.flash_size = 8 * MiB;
  auto device = UsbDevice::start(options);
  ASSERT_TRUE(device) << device.error();
  auto env = testing::env_for(**device, 0x303A);
  const std::string port = (*device)->port_path();

  auto listed = usb_list_ports(env);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["portName"], port);
  EXPECT_EQ((*listed)[0]["isEsp"], true);

  EXPECT_EQ(run(usb_read_serial(runtime_, port, env)), Json("ZLV-S3-000123"));
  auto info = run(usb_read_fw_info(runtime_, port, env));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["variant"], "zelvo-v2-esp32s3-secure");

  ScratchResources resources;
  // The last pair adds up to 0x10000 + 0x7F0000 = 0x800000, which is the 8 MiB flash_size set
  // above; change the two together.
  const Bytes image = testing::make_image(MiB, 0x3F, {{0x9000, 0x6000}, {0x10000, 0x7F0000}});
  resources.put("firmware/zelvo-brava-esp32s3.factory.bin", image);
  auto app = std::make_shared<RecordingApp>(resources.path());
  auto outcome = run(usb_flash_firmware(runtime_, app, port, "brava", env));
  ASSERT_TRUE(outcome) << outcome.error();
  // Success carries no data: the result holds a JSON null, not an empty object.
  EXPECT_EQ(*outcome, Json(nullptr));

  const Bytes flash = (*device)->flash();
  // Compares as many bytes as the image has, from the start of the flash. std::equal is given no
  // end for the second range, so the flash must be at least as long as the image.
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  // Being back in firmware mode shows that the command also restarted the controller after
  // writing.
  EXPECT_EQ((*device)->mode(), UsbDevice::Mode::firmware);

  const auto events = app->events();
  // Three is the least that leaves a middle event apart from the first and the last: 3 / 2 is
  // index 1.
  ASSERT_GE(events.size(), 3u);
  for (const auto& [name, payload] : events) EXPECT_EQ(name, kFlashProgressEvent);
  // The total is still 0 while connecting, and percent must then be a plain 0.0 and not the result
  // of dividing by zero.
  EXPECT_EQ(events.front().second.dump(), R"({"current":0,"percent":0.0,"stage":"connecting","total":0})");
  // The total is taken from the last event instead of being fixed here; what matters is that
  // current has reached it and percent is exactly 100.0.
  const auto total = events.back().second["total"].get<std::uint64_t>();
  EXPECT_EQ(events.back().second.dump(), R"({"current":)" + std::to_string(total) +
                                             R"(,"percent":100.0,"stage":"done","total":)" + std::to_string(total) +
                                             "}");
  // An event from the middle must be in the writing stage, with percent worked out from its own
  // numbers: 256 of 1024 would be 25.0.
  const auto& middle = events[events.size() / 2].second;
  EXPECT_EQ(middle["stage"], "writing");
  EXPECT_DOUBLE_EQ(middle["percent"].get<double>(),
                   middle["current"].get<double>() / middle["total"].get<double>() * 100.0);

  // The controller runs its new firmware and answers on its console again.
  EXPECT_EQ(run(usb_read_serial(runtime_, port, env)), Json("ZLV-S3-000123"));
}

TEST_F(UsbCommands, ConsoleErrorsReachTheCaller) {
  UsbDeviceOptions options;
  // No boot output and a script that answers any input with no lines make a console that is
  // present but silent.
  options.console.boot_output = {};
  options.console.script = [](std::string_view, int) { return std::vector<std::string>{}; };
  auto device = UsbDevice::start(options);
  ASSERT_TRUE(device) << device.error();
  auto env = testing::env_for(**device, 0x303A);
  // The command must hand on the console's own error text unchanged, with no prefix added.
  EXPECT_EQ(run(usb_read_fw_info(runtime_, (*device)->port_path(), env)), fail(std::string(kConsoleSilent)));
}

}  // namespace
}  // namespace zelvo::firmware_flash
