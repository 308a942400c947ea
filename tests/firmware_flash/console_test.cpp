// The console dialogue against the simulated controller on a pty: replies among
// boot chatter, device errors, silence, output without a reply, a busy port and
// a cable pulled mid-dialogue.

#include "firmware_flash/console.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "devsim/usb_device.hpp"
#include "platform/serial/termios_port.hpp"
#include "usb_fixtures.hpp"

namespace zelvo::firmware_flash {
namespace {

using devsim::UsbConsoleOptions;
using devsim::UsbDevice;
using devsim::UsbDeviceOptions;
using Script = std::function<std::vector<std::string>(std::string_view, int)>;
using namespace std::chrono_literals;

// A console that prints nothing at boot and answers with `script`.
UsbConsoleOptions scripted(Script script, std::chrono::milliseconds gap = 0ms) {
  UsbConsoleOptions options;
  options.boot_output = {};
  options.script = std::move(script);
  options.piece_gap = gap;
  return options;
}

UsbConsoleOptions with_fw_info(std::string value) {
  UsbConsoleOptions options;
  options.fw_info = std::move(value);
  return options;
}

std::unique_ptr<UsbDevice> start_device(UsbConsoleOptions console = {}) {
  UsbDeviceOptions options;
  options.console = std::move(console);
  auto device = UsbDevice::start(std::move(options));
  EXPECT_TRUE(device) << device.error();
  return device ? std::move(*device) : nullptr;
}

// Answers the first request with `pieces` and stays quiet afterwards.
Script once(std::vector<std::string> pieces) {
  return [pieces](std::string_view, int number) { return number == 1 ? pieces : std::vector<std::string>{}; };
}

Result<std::string> query(UsbDevice& device, std::string_view command = "GETSERIAL", std::string_view tag = "SERIAL") {
  return console_query(testing::env_for(device, 0x303A), device.port_path(), command, tag);
}

TEST(ConsoleQuery, AnswersTheDevicesValues) {
  auto device = start_device();
  ASSERT_TRUE(device);
  EXPECT_EQ(query(*device), "ZLV-S3-000123");
  auto info = read_fw_info(testing::env_for(*device, 0x303A), device->port_path());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(to_json(*info).dump(),
            R"({"version":"1.4.2","variant":"zelvo-v2-esp32s3-secure","serial":"ZLV-S3-000123"})");
  EXPECT_EQ(device->console_requests().front(), "ZELVO GETSERIAL");
}

TEST(ConsoleQuery, ReplyOutcomes) {
  struct Case {
    const char* what;
    Script script;
    std::chrono::milliseconds gap;
    Result<std::string> expected;
  };
  const std::string long_line(100, 'x');
  const Case cases[] = {
      {"reply after boot chatter, ended by CR LF",
       once({"ets Jun  8 2016\r\nI (31) boot: ok\r\n", "ZELVO SERIAL ABC123\r\n"}), 0ms, "ABC123"},
      {"reply split over several reads", once({"ZELVO SER", "IAL AB", "C123\r", "\n"}), 30ms, "ABC123"},
      {"value trimmed", once({"ZELVO SERIAL   ABC123 \t\r\n"}), 0ms, "ABC123"},
      {"device refuses", once({"noise\r\n", "ZELVO ERR unknown command\r\n", "ZELVO SERIAL too-late\r\n"}), 0ms,
       fail("Device error: ERR unknown command")},
      {"empty value ignored and quoted as the last line", once({"ZELVO SERIAL   \r\n"}), 0ms,
       fail("Got 17 bytes but no 'ZELVO SERIAL' reply (last line: \"ZELVO SERIAL\"). The firmware may be too old "
            "to support this command.")},
      {"a longer tag is not the tag", once({"ZELVO SERIALX 9\r\n"}), 0ms,
       fail("Got 17 bytes but no 'ZELVO SERIAL' reply (last line: \"ZELVO SERIALX 9\"). The firmware may be too "
            "old to support this command.")},
      {"last line cut to 60 characters, blank lines skipped", once({long_line + "\r\n\r\n   \n"}), 0ms,
       fail("Got 108 bytes but no 'ZELVO SERIAL' reply (last line: \"" + long_line.substr(0, 60) +
            "\"). The firmware may be too old to support this command.")},
      {"text after the last line feed is no line", once({"I (5) tick\r\n", "ZELVO SERIAL ABC"}), 0ms,
       fail("Got 28 bytes but no 'ZELVO SERIAL' reply (last line: \"I (5) tick\"). The firmware may be too old to "
            "support this command.")},
      {"silence", once({}), 0ms, fail(std::string(kConsoleSilent))},
  };
  for (const auto& c : cases) {
    auto device = start_device(scripted(c.script, c.gap));
    ASSERT_TRUE(device);
    EXPECT_EQ(query(*device), c.expected) << c.what;
  }
}

// The request goes out again every resend period until a reply comes, whether
// or not the device says anything.
TEST(ConsoleQuery, RepeatsTheRequestUntilAnswered) {
  auto device = start_device(scripted([](std::string_view, int number) -> std::vector<std::string> {
    if (number < 3) return {"I (1) busy starting\r\n"};
    return {"ZELVO SERIAL LATE-1\r\n"};
  }));
  ASSERT_TRUE(device);
  EXPECT_EQ(query(*device), "LATE-1");
  const auto requests = device->console_requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_EQ(r, "ZELVO GETSERIAL");

  auto silent = start_device(scripted(once({})));
  ASSERT_TRUE(silent);
  EXPECT_EQ(query(*silent), fail(std::string(kConsoleSilent)));
  // 400 ms with a resend at least every 60 ms (plus one read of 20 ms).
  const auto sent = silent->console_requests().size();
  EXPECT_GE(sent, 4u);
  EXPECT_LE(sent, 8u);
}

TEST(ReadFwInfo, TakesTrimmedStringMembersOnly) {
  const std::pair<std::string, Result<std::string>> cases[] = {
      {R"({"version":"  1.4.2 ","variant":7})", R"({"version":"1.4.2","variant":"","serial":""})"},
      {R"(["1.4.2"])", R"({"version":"","variant":"","serial":""})"},
      {R"({"serial":"S-1","extra":{"a":1},"version":null})", R"({"version":"","variant":"","serial":"S-1"})"},
  };
  for (const auto& [value, expected] : cases) {
    auto device = start_device(with_fw_info(value));
    ASSERT_TRUE(device);
    auto info = read_fw_info(testing::env_for(*device, 0x303A), device->port_path());
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(to_json(*info).dump(), *expected) << value;
  }

  auto bad = start_device(with_fw_info("{nope"));
  ASSERT_TRUE(bad);
  auto info = read_fw_info(testing::env_for(*bad, 0x303A), bad->port_path());
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().starts_with("Bad FWINFO JSON: ")) << info.error();
  EXPECT_TRUE(info.error().ends_with(" ({nope)")) << info.error();

  auto deep = start_device(with_fw_info(R"({"version":"1","x":)" + std::string(200, '[') + std::string(200, ']') + "}"));
  ASSERT_TRUE(deep);
  info = read_fw_info(testing::env_for(*deep, 0x303A), deep->port_path());
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().starts_with("Bad FWINFO JSON: nested deeper than 128 levels")) << info.error();
}

TEST(ConsoleQuery, PortProblems) {
  auto device = start_device();
  ASSERT_TRUE(device);

  {
    // Another program holds the port.
    auto holder = platform::serial::open_termios_port(device->port_path(), {});
    ASSERT_TRUE(holder) << holder.error();
    EXPECT_EQ(query(*device), fail(std::string(kPortBusy)));
  }
  EXPECT_EQ(query(*device), "ZLV-S3-000123") << "the port is free again once the holder closes it";

  auto env = testing::env_for(*device, 0x303A);
  EXPECT_EQ(console_query(env, "/dev/zelvo-none", "GETSERIAL", "SERIAL"),
            fail("Couldn't open /dev/zelvo-none: No such file or directory (os error 2)"));
}

// A controller that no longer reads its input: the request cannot be written,
// and the query still ends when its reply limit has passed.
TEST(ConsoleQuery, AControllerThatStopsReadingStillEndsWithinTheReplyLimit) {
  testing::StalledLine line;
  const UsbEnv env{std::make_shared<testing::FakeEnumerator>(std::vector<platform::serial::PortRecord>{}),
                   platform::serial::termios_opener(), testing::fast_limits()};
  auto outcome = testing::bounded_on(line, [&] { return console_query(env, line.path(), "GETSERIAL", "SERIAL"); });
  ASSERT_TRUE(outcome) << "the query waited for the stalled line past every limit";
  EXPECT_EQ(*outcome, fail(std::string(kConsoleSilent)));
}

TEST(ConsoleQuery, BusyTextFollowsTheSystemsWords) {
  EXPECT_EQ(open_failure_text("/dev/x", "Device or resource busy (os error 16)"), kPortBusy);
  EXPECT_EQ(open_failure_text("/dev/x", "Permission DENIED"), kPortBusy);
  EXPECT_EQ(open_failure_text("/dev/x", "Exclusive ACCESS refused"), kPortBusy);
  EXPECT_EQ(open_failure_text("/dev/x", "port in use"), kPortBusy);
  EXPECT_EQ(open_failure_text("/dev/x", "No such device"), "Couldn't open /dev/x: No such device");
}

TEST(ConsoleQuery, ACablePulledMidDialogueIsAReadFailure) {
  auto device = start_device(scripted(once({})));
  ASSERT_TRUE(device);
  auto pending = std::async(std::launch::async, [&] { return query(*device); });
  while (device->console_requests().empty()) std::this_thread::sleep_for(1ms);
  device->disconnect();
  auto outcome = pending.get();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("Read from " + device->port_path() + " failed: ")) << outcome.error();
}

// The benchmarks measure the flasher against this account, so it must be the
// line's arithmetic exactly: ten bit times a byte each way, and the latency
// once per answer (none for a request that gets no answer).
TEST(PacedLine, CountsTenBitTimesAByteEachWayAndOneLatencyPerAnswer) {
  UsbDeviceOptions options;
  options.console = scripted(once({"ZELVO SERIAL ABC123\r\n"}));
  options.pacing = {.enabled = true, .exchange_latency = 3ms};
  auto device = UsbDevice::start(std::move(options));
  ASSERT_TRUE(device) << device.error();
  EXPECT_EQ((*device)->line_time(), std::chrono::nanoseconds::zero());

  EXPECT_EQ(query(**device), "ABC123");
  // A loaded machine may make the query repeat itself: only the first is answered.
  std::size_t sent = 0;
  for (const auto& line : (*device)->console_requests()) sent += line.size() + 1;  // and its '\n'
  const std::size_t answered = std::string_view("ZELVO SERIAL ABC123\r\n").size();
  const auto expected = std::chrono::nanoseconds((sent + answered) * 10 * 1'000'000'000ull / 115200) + 3ms;
  // Each read's share is rounded down to the nanosecond on its own.
  EXPECT_NEAR(static_cast<double>((*device)->line_time().count()), static_cast<double>(expected.count()), 100.0);
}

// A paced line carries the host's bytes from when they were written: a read
// is dated by the oldest write it takes bytes from, however the pty split them.
TEST(PacedLine, ReadsAreDatedByTheWritesTheirBytesCameFrom) {
  using Clock = devsim::HostWriteLedger::Clock;
  const Clock::time_point t0{};
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  devsim::HostWriteLedger ledger;
  ledger.wrote(at(1), 100);
  ledger.wrote(at(2), 50);
  ledger.wrote(at(3), 0);  // nothing written, nothing to date
  EXPECT_EQ(ledger.take(60, at(9)), at(1));   // part of the first write
  EXPECT_EQ(ledger.take(60, at(9)), at(1));   // its rest and part of the second
  EXPECT_EQ(ledger.take(30, at(9)), at(2));   // the second's rest
  EXPECT_EQ(ledger.take(10, at(9)), at(9));   // bytes no write accounts for: now
  ledger.wrote(at(20), 10);
  EXPECT_EQ(ledger.take(10, at(15)), at(15));  // never later than the read itself
}

}  // namespace
}  // namespace zelvo::firmware_flash
