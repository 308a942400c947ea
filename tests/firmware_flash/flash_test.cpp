// Our ROM-bootloader flasher and flash_image against the simulated bootloader on
// a pty: reset sequences, chip and flash-size detection, the image checks,
// compressed writes with MD5 verification, and the failures on the way.

#include "firmware_flash/flash.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <tuple>

#include "devsim/usb_device.hpp"
#include "firmware_flash/rom_flasher.hpp"
#include "platform/log/log.hpp"
#include "platform/serial/termios_port.hpp"
#include "usb_fixtures.hpp"

namespace zelvo::firmware_flash {
namespace {

using devsim::ResetLogic;
using devsim::SimChip;
using devsim::UsbDevice;
using devsim::UsbDeviceOptions;
using Report = std::tuple<FlashStage, std::uint64_t, std::uint64_t>;
using testing::make_image;

// Being 32-bit unsigned like the flash sizes it scales, its products are exact up to 4095 MiB;
// 4096 * MiB would wrap to 0.
constexpr std::uint32_t MiB = 1024 * 1024;

std::unique_ptr<UsbDevice> start_device(UsbDeviceOptions options) {
  auto device = UsbDevice::start(std::move(options));
  // EXPECT and not ASSERT, because gtest's fatal assertions return void and do not compile in a
  // function that returns a value. A failed start therefore hands back null, and callers must
  // ASSERT_TRUE the pointer before using it. The error text is streamed on failure alone, so
  // error() is not called on a good result.
  EXPECT_TRUE(device) << device.error();
  return device ? std::move(*device) : nullptr;
}

// The reset logic set here belongs with the default vendor id of flash(): the pair connects. A
// test that passes another vendor id gets a reset sequence this device does not follow.
UsbDeviceOptions s3_on_usb_jtag(std::uint32_t flash_size = 4 * MiB) {
  UsbDeviceOptions options;
  options.reset_logic = ResetLogic::usb_serial_jtag;
  options.bootloader.chip = SimChip::esp32s3;
  options.bootloader.flash_size = flash_size;
  return options;
}

// Reports are kept in the order flash_image made them, so tests can check the first, the last and
// the run between.
struct Flash {
  Status outcome;
  std::vector<Report> reports;
};

// The vendor id is what the port is listed under, and it selects the reset sequence; passing one
// that does not fit the device's reset logic is how a test provokes a failed connection.
Flash flash(UsbDevice& device, ByteView image, std::uint16_t vid = kEspressifVid) {
  Flash f;
  // The callback appends to f.reports while the call that yields f.outcome is still running, so
  // reports made before a failure are kept as well.
  f.outcome = flash_image(testing::env_for(device, vid), device.port_path(), image,
                          [&](FlashStage s, std::uint64_t c, std::uint64_t t) { f.reports.emplace_back(s, c, t); });
  return f;
}

// Compares a prefix: what lies in the flash beyond the image is not looked at, and an empty image
// would match anything. The size test must come first, since std::equal reads image.size() bytes
// from contents without knowing where they end.
bool flash_starts_with(const UsbDevice& device, ByteView image) {
  const Bytes contents = device.flash();
  return contents.size() >= image.size() && std::equal(image.begin(), image.end(), contents.begin());
}

// The flash's JEDEC id is read on every chip we support, through that chip's
// own SPI controller registers, and gives the size the check relies on.
TEST(RomFlasher, ReadsChipAndFlashSizeOnEverySupportedChip) {
  struct Case {
    SimChip chip;
    const char* name;
    std::uint32_t flash_size;
    // One row sets an id of its own. In 0x3760C8 the top byte 0x37 is five steps above 0x32, which
    // stands for 256 KiB, and each step doubles the size: 256 KiB * 32 = 8 MiB, the flash_size of
    // that row. The two fields have to agree.
    std::optional<std::uint32_t> jedec;
    ResetLogic logic;
    // Must suit the row's reset logic or the connection fails. The ESP32-S3 appears with both
    // kinds, which shows that the sequence goes by the USB interface and not by the chip.
    std::uint16_t vid;
  };
  const Case cases[] = {
      {SimChip::esp32, "ESP32", 4 * MiB, std::nullopt, ResetLogic::auto_reset_circuit, 0x10C4},
      {SimChip::esp32s2, "ESP32-S2", 2 * MiB, std::nullopt, ResetLogic::auto_reset_circuit, 0x1A86},
      {SimChip::esp32s3, "ESP32-S3", 16 * MiB, std::nullopt, ResetLogic::usb_serial_jtag, 0x303A},
      {SimChip::esp32s3, "ESP32-S3", 8 * MiB, 0x3760C8, ResetLogic::auto_reset_circuit, 0x0403},
      {SimChip::esp32c3, "ESP32-C3", 4 * MiB, std::nullopt, ResetLogic::usb_serial_jtag, 0x303A},
  };
  for (const auto& c : cases) {
    UsbDeviceOptions options;
    options.reset_logic = c.logic;
    options.bootloader.chip = c.chip;
    options.bootloader.flash_size = c.flash_size;
    options.bootloader.jedec_id = c.jedec;
    auto device = start_device(options);
    ASSERT_TRUE(device);
    auto env = testing::env_for(*device, c.vid);
    // The port starts at the ROM's rate because the chip listens at that rate after a reset;
    // connect() raises both ends afterwards, as the last two checks of the loop confirm.
    auto port = env.open_port(device->port_path(), {.baud_rate = kRomBaud});
    ASSERT_TRUE(port) << port.error();
    // The flasher works on the port it is given by reference, so the port is declared first and is
    // destroyed after it.
    auto flasher = RomFlasher::connect(**port, {c.vid, 0}, env.limits);
    ASSERT_TRUE(flasher) << c.name << ": " << flasher.error();
    auto info = (*flasher)->device_info();
    ASSERT_TRUE(info) << c.name << ": " << info.error();
    EXPECT_EQ(info->chip, c.name);
    EXPECT_EQ(info->flash_size, c.flash_size) << c.name;
    // Connecting and reading the chip's details must not start the firmware again, or a following
    // write would find no ROM to talk to.
    EXPECT_EQ(device->mode(), UsbDevice::Mode::bootloader);
    EXPECT_EQ(device->chip_baud(), kFlashBaud) << "the line runs at 921600 baud after connecting";
    // The host's end of the rate change, where the check before looks at the chip's end. Both must
    // move together for the line to stay readable.
    EXPECT_EQ((*port)->baud_rate(), kFlashBaud);
  }
}

// The reset sequence follows the USB vendor: the wrong one leaves the chip
// running its firmware and the ROM never answers.
TEST(RomFlasher, ResetSequenceMatchesTheUsbInterface) {
  // All four pairings of two reset circuits with two vendor ids; the two mismatched ones are the
  // failures.
  const std::tuple<ResetLogic, std::uint16_t, bool> cases[] = {
      {ResetLogic::usb_serial_jtag, 0x303A, true},
      {ResetLogic::auto_reset_circuit, 0x1A86, true},
      {ResetLogic::usb_serial_jtag, 0x1A86, false},
      {ResetLogic::auto_reset_circuit, 0x303A, false},
  };
  for (const auto& [logic, vid, connects] : cases) {
    UsbDeviceOptions options;
    options.reset_logic = logic;
    auto device = start_device(options);
    ASSERT_TRUE(device);
    auto env = testing::env_for(*device, vid);
    auto port = env.open_port(device->port_path(), {.baud_rate = kRomBaud});
    ASSERT_TRUE(port);
    auto flasher = RomFlasher::connect(**port, {vid, 0}, env.limits);
    // The vendor id goes into the failure message in hex, as it is written in the table.
    EXPECT_EQ(flasher.has_value(), connects) << std::hex << vid;
    if (!connects) {
      EXPECT_EQ(flasher.error(), "the ROM bootloader did not answer SYNC after 3 resets");
      // Zero boots shows that the chip never entered its ROM, so the error comes from the reset
      // sequence and not from a bootloader that started and stayed mute.
      EXPECT_EQ(device->bootloader_boots(), 0);
    }
  }
}

// A chip that no longer reads: the first SYNC cannot be written, and the
// connection fails within that command's limit instead of waiting for room.
TEST(RomFlasher, AChipThatStopsReadingFailsTheConnectionWithinItsLimit) {
  testing::StalledLine line;
  auto port = platform::serial::open_termios_port(line.path(), {});
  ASSERT_TRUE(port) << port.error();
  const auto limits = testing::fast_limits();
  // The result is reduced to a Status, and a flasher that did connect would be destroyed inside
  // the lambda, while the port is still open.
  auto outcome = testing::bounded_on(line, [&]() -> Status {
    auto connected = RomFlasher::connect(**port, {kEspressifVid, 0x1001}, limits);
    if (!connected) return fail(connected.error());
    return {};
  });
  // Two layers are checked in turn: the outer value says whether the call returned in time at all,
  // the inner Status says how it ended. Reading the inner one is valid once the outer is known to
  // be there.
  ASSERT_TRUE(outcome) << "the connection waited for the stalled line past every limit";
  ASSERT_FALSE(*outcome);
  // Just the start of the text is compared, since what follows depends on how much the line
  // accepted before it filled up.
  EXPECT_TRUE(outcome->error().starts_with("SYNC: write timed out after 50 ms with ")) << outcome->error();
}

TEST(FlashImage, WritesAOneMebibyteImageVerifiedAndBootsIt) {
  auto device = start_device(s3_on_usb_jtag());
  ASSERT_TRUE(device);
  // The last partition ends at 0x10000 + 0x300000 = 0x310000, a little over 3 MiB, so the layout
  // fits the 4 MiB flash and the size check lets the image through.
  const Bytes image = make_image(MiB, 0x2F, {{0x9000, 0x6000}, {0x10000, 0x300000}});
  // Taken before flashing so that the later check counts just the boot that flashing causes,
  // whatever boots came earlier.
  const int boots = device->firmware_boots();

  auto f = flash(*device, image);
  ASSERT_TRUE(f.outcome) << f.outcome.error();

  EXPECT_TRUE(flash_starts_with(*device, image));
  EXPECT_EQ(device->declared_flash_size(), 4 * MiB);
  EXPECT_EQ(device->mode(), UsbDevice::Mode::firmware) << "hard reset into the new firmware";
  EXPECT_EQ(device->firmware_boots(), boots + 1);
  const auto commands = device->rom_commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), 0x13), commands.end()) << "verified with SPI_FLASH_MD5";

  // One connecting report, at least two writing reports and one done report. It is fatal because
  // the code below indexes reports[1].
  ASSERT_GE(f.reports.size(), 4u);
  EXPECT_EQ(f.reports.front(), Report(FlashStage::connecting, 0, 0));
  // The first writing report sets the total, and the loop holds the later ones to it.
  const auto total = std::get<2>(f.reports[1]);
  EXPECT_GT(total, 0u);
  EXPECT_LT(total, image.size()) << "the total counts compressed bytes";
  std::uint64_t last = 0;
  // Skips the connecting report at the front and the done report at the back. Progress may repeat
  // a value but must not fall, and it has to reach the total before done is reported.
  for (std::size_t i = 1; i + 1 < f.reports.size(); ++i) {
    const auto& [stage, current, t] = f.reports[i];
    EXPECT_EQ(stage, FlashStage::writing);
    EXPECT_EQ(t, total);
    EXPECT_GE(current, last);
    last = current;
  }
  EXPECT_EQ(last, total);
  EXPECT_EQ(f.reports.back(), Report(FlashStage::done, total, total));
}

// On a paced line a block's answer comes no sooner than the line carries the
// block and the answer, and the flash takes the line's time, not much more.
TEST(FlashImage, APacedLineAnswersNoSoonerThanItCarriesEachExchange) {
  auto options = s3_on_usb_jtag();
  options.pacing = {.enabled = true, .exchange_latency = std::chrono::milliseconds(1)};
  auto device = start_device(options);
  ASSERT_TRUE(device);
  const Bytes image = make_image(64 * 1024);
  const auto start = std::chrono::steady_clock::now();
  auto f = flash(*device, image);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(f.outcome) << f.outcome.error();
  EXPECT_TRUE(flash_starts_with(*device, image));
  // Guards the next check, which a line time of zero would pass without proving anything. At
  // 921600 baud and ten bit times a byte, 10 ms carries about 921 bytes.
  EXPECT_GT(device->line_time(), std::chrono::milliseconds(10));
  // The measured span covers the whole call, connection included, and so does the line's account,
  // which makes the two comparable.
  EXPECT_GE(took, device->line_time());
}

TEST(FlashImage, ImageChecksBeforeTheDeviceIsTouched) {
  auto device = start_device(s3_on_usb_jtag());
  ASSERT_TRUE(device);
  Bytes image = make_image(0x9000);

  // One bit away from the 0xE9 magic, so nothing but the first byte can be the cause of the
  // refusal.
  image[0] = 0xE8;
  auto bad_magic = flash(*device, image);
  EXPECT_EQ(bad_magic.outcome, fail("Bundled firmware image is not a valid ESP image (missing 0xE9 magic)."));
  // Not even the connecting stage was reported, which places the image check ahead of all port
  // work.
  EXPECT_TRUE(bad_magic.reports.empty());
  // An empty image has no first byte to read and must get the same refusal.
  EXPECT_EQ(flash(*device, Bytes{}).outcome, bad_magic.outcome);

  // With the magic restored, the failures from here on come from the port checks.
  image[0] = 0xE9;
  const std::string not_usb = " is not a USB serial port \u2014 is the device plugged in over USB?";
  // The path is listed, but as a native port, so being found in the list is not enough.
  auto native = flash_image(UsbEnv{std::make_shared<testing::FakeEnumerator>(std::vector<platform::serial::PortRecord>{
                                       {device->port_path(), platform::serial::Transport::native, 0, 0, std::nullopt}}),
                                   device->opener(), testing::fast_limits()},
                            device->port_path(), image, [](FlashStage, std::uint64_t, std::uint64_t) {});
  EXPECT_EQ(native, fail(device->port_path() + not_usb));
  std::vector<Report> reports;
  // Here the path is missing from the list altogether, and the answer is the same as for a port
  // that is not USB.
  auto unlisted = flash_image(testing::env_for(*device, kEspressifVid), "/dev/ttyUSB9", image,
                              [&](FlashStage s, std::uint64_t c, std::uint64_t t) { reports.emplace_back(s, c, t); });
  EXPECT_EQ(unlisted, fail("/dev/ttyUSB9" + not_usb));
  // The image passed its check, so connecting was announced before the port was looked up; nothing
  // follows it.
  EXPECT_EQ(reports, std::vector<Report>{Report(FlashStage::connecting, 0, 0)});

  // A failed enumeration is passed on with its cause, whereas list_ports turns the same failure
  // into an empty list.
  auto no_list = flash_image(UsbEnv{std::make_shared<testing::FakeEnumerator>(fail("sysfs unreadable")),
                                    device->opener(), testing::fast_limits()},
                             device->port_path(), image, [](FlashStage, std::uint64_t, std::uint64_t) {});
  EXPECT_EQ(no_list, fail("list serial ports: sysfs unreadable"));
  EXPECT_EQ(device->bootloader_boots(), 0) << "none of these reached the controller";
}

// The partition table must fit the flash the controller reports; a refused image
// leaves the controller as it was, running its old firmware.
TEST(FlashImage, RefusesAPartitionLayoutLargerThanTheFlash) {
  struct Case {
    const char* what;
    std::uint32_t flash_size;
    std::uint8_t flash_byte;
    std::uint32_t last_end;
    std::string refusal;  // empty: written
  };
  const std::string head =
      "This firmware image doesn't fit this device and was not written (the device is unchanged). Its partition "
      "layout needs ";
  // Names 4 MB outright, so it suits rows whose flash_size is 4 MiB; a refused row with another
  // size would need its own text.
  const std::string tail =
      ", but this device only has 4 MB. Flashing it would brick the device. Use a firmware image built for a 4 MB "
      "flash \u2014 this is almost certainly the wrong hardware variant or flash-size build for this unit.";
  // The flash-size byte affects just the wording: 0x4F adds the 16 MB remark, 0x2F the 4 MB one,
  // and 0x8F none. The decision compares exact bytes, so 0x410000 against 0x400000 is refused
  // although both print as 4 MB, and an equal size passes.
  const Case cases[] = {
      {"16 MiB layout built for 16 MiB", 4 * MiB, 0x4F, 16 * MiB,
       head + "16 MB of flash (it looks built for 16 MB flash)" + tail},
      {"flash-size byte without a size", 4 * MiB, 0x8F, 16 * MiB, head + "16 MB of flash" + tail},
      {"4 MiB plus 64 KiB prints as 4 MB and is still refused", 4 * MiB, 0x2F, 4 * MiB + 64 * 1024,
       head + "4 MB of flash (it looks built for 4 MB flash)" + tail},
      {"a layout exactly the flash size passes", 16 * MiB, 0x4F, 16 * MiB, ""},
  };
  for (const auto& c : cases) {
    UsbDeviceOptions options = s3_on_usb_jtag(c.flash_size);
    // Lists one partition where the new image lists two, so the contents found after a refusal can
    // be told apart from the new image.
    const Bytes old_firmware = make_image(0x9000, 0x2F, {{0x9000, 0x6000}}, 99);
    options.initial_flash = old_firmware;
    auto device = start_device(options);
    ASSERT_TRUE(device);
    // The image is 0x9000 bytes long in every row; what grows is the layout its table claims. For
    // 16 MiB the second partition has size 0x1000000 - 0x10000 = 0xFF0000.
    const Bytes image = make_image(0x9000, c.flash_byte, {{0x9000, 0x6000}, {0x10000, c.last_end - 0x10000}});

    auto f = flash(*device, image);
    if (c.refusal.empty()) {
      EXPECT_TRUE(f.outcome) << c.what << ": " << f.outcome.error();
      EXPECT_TRUE(flash_starts_with(*device, image)) << c.what;
      continue;
    }
    EXPECT_EQ(f.outcome, fail(c.refusal)) << c.what;
    EXPECT_EQ(f.reports, std::vector<Report>{Report(FlashStage::connecting, 0, 0)}) << c.what;
    EXPECT_TRUE(flash_starts_with(*device, old_firmware)) << c.what;
    const auto commands = device->rom_commands();
    // 0x10 is FLASH_DEFL_BEGIN in the ESP ROM protocol, the command that opens a compressed write
    // and erases its region.
    EXPECT_EQ(std::find(commands.begin(), commands.end(), 0x10), commands.end()) << "nothing erased: " << c.what;
    // Reading the flash size took the chip into its bootloader, so a refusal has to reset it back
    // out.
    EXPECT_EQ(device->mode(), UsbDevice::Mode::firmware) << c.what;
  }
}

// Without a flash size the image goes on unchecked, but not silently.
TEST(FlashImage, AnUnreadableFlashSizeSkipsTheCheckWithAWarning) {
  auto options = s3_on_usb_jtag(16 * MiB);
  // An id that maps to no size, which leaves the check without a number even though the simulated
  // flash is 16 MiB.
  options.bootloader.jedec_id = 0xFFFFFF;
  auto device = start_device(options);
  ASSERT_TRUE(device);
  std::vector<std::string> lines;
  // The sink holds a reference to the local lines vector, so it must be removed before this test
  // returns.
  platform::log::set_sink([&](platform::log::Stream stream, std::string_view line) {
    if (stream == platform::log::Stream::err) lines.emplace_back(line);
  });
  const Bytes image = make_image(0x9000, 0x4F, {{0x10000, 16 * MiB - 0x10000}});
  auto f = flash(*device, image);
  // Done ahead of the assertions, because a failing ASSERT returns at once and would leave a sink
  // pointing at a dead vector.
  platform::log::set_sink({});

  ASSERT_TRUE(f.outcome) << f.outcome.error();
  EXPECT_TRUE(flash_starts_with(*device, image));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[usb-flash] flash size of the ESP32-S3 on " + device->port_path() + " unknown"))
      << lines[0];
  EXPECT_NE(lines[0].find("writing without the partition-size check"), std::string::npos);
}

TEST(FlashImage, FailuresWhileWritingEndWithoutADoneReport) {
  struct Case {
    const char* what;
    // Applied to the options before the device starts.
    std::function<void(UsbDeviceOptions&)> fault;
    std::string starts_with;
  };
  const Case cases[] = {
      {"a flash byte that does not take its value", [](UsbDeviceOptions& o) { o.bootloader.bad_flash_byte = 0x12345; },
       "Firmware flash failed: verification failed: the flash's MD5 "},
      {"cable pulled after five blocks", [](UsbDeviceOptions& o) { o.bootloader.disconnect_after_blocks = 5; },
       "Firmware flash failed: FLASH_DEFL_DATA: the device was disconnected"},
  };
  for (const auto& c : cases) {
    auto options = s3_on_usb_jtag();
    c.fault(options);
    auto device = start_device(options);
    ASSERT_TRUE(device);
    // A full MiB reaches past the bad byte at 0x12345 (74565); a 0x9000 image (36864 bytes) would
    // end before it and verify.
    auto f = flash(*device, make_image(MiB));
    ASSERT_FALSE(f.outcome) << c.what;
    EXPECT_TRUE(f.outcome.error().starts_with(c.starts_with)) << c.what << ": " << f.outcome.error();
    ASSERT_FALSE(f.reports.empty());
    EXPECT_NE(std::get<0>(f.reports.back()), FlashStage::done) << c.what;
  }
}

TEST(FlashImage, ConnectionFailuresNameThePortAndTheBootButton) {
  auto device = start_device(s3_on_usb_jtag());
  ASSERT_TRUE(device);
  // A CH34x bridge on a chip whose USB port reads the lines itself: no reset.
  auto f = flash(*device, make_image(0x9000), 0x1A86);
  EXPECT_EQ(f.outcome, fail("Couldn't connect to the device on " + device->port_path() +
                            ": the ROM bootloader did not answer SYNC after 3 resets. Make sure it's plugged in over "
                            "USB; if it won't connect, hold the BOOT button while plugging in."));

  // Keeps the port open until the test ends. The vendor id now fits the device, so the open port
  // is what makes this attempt fail.
  auto holder = device->opener()(device->port_path(), {});
  ASSERT_TRUE(holder);
  auto busy = flash(*device, make_image(0x9000));
  // No BOOT button advice here: the port did not open, so no reset was tried.
  EXPECT_EQ(busy.outcome,
            fail("Couldn't open " + device->port_path() + ": the port is busy (another program holds it open)"));
}

}  // namespace
}  // namespace zelvo::firmware_flash
