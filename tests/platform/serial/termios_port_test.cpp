// The termios port on pseudo-terminal pairs: raw bytes both ways, read time-outs,
// exclusive opening, and a far end that goes away.

#include "platform/serial/termios_port.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <future>
#include <string>

#include "platform/serial/enumerator.hpp"

namespace {

using namespace std::chrono_literals;
using zelvo::Bytes;
using zelvo::ByteView;
namespace serial = zelvo::platform::serial;

class PtyPair : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<char, 256> name{};
    ASSERT_EQ(::openpty(&master_, &slave_, name.data(), nullptr, nullptr), 0);
    path_ = name.data();
  }
  void TearDown() override {
    if (master_ >= 0) ::close(master_);
    ::close(slave_);
  }

  serial::PortPtr open(serial::OpenOptions options = {}) {
    auto port = serial::open_termios_port(path_, options);
    EXPECT_TRUE(port.has_value()) << port.error();
    return port ? std::move(*port) : nullptr;
  }

  Bytes read_master(std::size_t count) {
    Bytes got;
    while (got.size() < count) {
      std::array<std::uint8_t, 256> buf{};
      const ssize_t n = ::read(master_, buf.data(), std::min(buf.size(), count - got.size()));
      if (n <= 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    return got;
  }

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// Every byte value passes unchanged: no line-end translation, no echo, no
// special characters (a cooked terminal would eat or rewrite some of them).
TEST_F(PtyPair, CarriesEveryByteValueRawBothWays) {
  auto port = open();
  ASSERT_TRUE(port);
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);

  ASSERT_TRUE(port->write_all(all, 1s));
  ASSERT_TRUE(port->flush(1s));
  EXPECT_EQ(read_master(all.size()), all);

  ASSERT_EQ(::write(master_, all.data(), all.size()), 256);
  Bytes got;
  std::array<std::uint8_t, 64> buf{};
  while (got.size() < all.size()) {
    auto n = port->read(buf);
    ASSERT_TRUE(n) << n.error();
    ASSERT_GT(*n, 0u) << "timed out after " << got.size() << " bytes";
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  EXPECT_EQ(got, all);
}

TEST_F(PtyPair, ReadWithoutDataWaitsForTheTimeOutAndAnswersZero) {
  auto port = open({.baud_rate = 115200, .read_timeout = 60ms});
  ASSERT_TRUE(port);
  std::array<std::uint8_t, 16> buf{};
  const auto start = std::chrono::steady_clock::now();
  auto n = port->read(buf);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 0u);
  EXPECT_GE(waited, 55ms);
  EXPECT_LT(waited, 2s);

  // A shorter limit set later applies to the next read.
  ASSERT_TRUE(port->set_read_timeout(5ms));
  const auto again = std::chrono::steady_clock::now();
  ASSERT_TRUE(port->read(buf));
  EXPECT_LT(std::chrono::steady_clock::now() - again, 50ms);
}

TEST_F(PtyPair, DiscardInputDropsWhatArrivedBefore) {
  auto port = open({.baud_rate = 115200, .read_timeout = 20ms});
  ASSERT_TRUE(port);
  ASSERT_EQ(::write(master_, "stale", 5), 5);
  ASSERT_TRUE(port->discard_input());
  ASSERT_EQ(::write(master_, "fresh", 5), 5);
  std::array<std::uint8_t, 16> buf{};
  auto n = port->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "fresh");
}

// The superuser passes TIOCEXCL, so the lock must hold against it too.
TEST_F(PtyPair, ExclusiveOpenRefusesASecondOpenerUntilTheFirstCloses) {
  auto first = open();
  ASSERT_TRUE(first);
  auto second = serial::open_termios_port(path_, {});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("busy"), std::string::npos) << second.error();

  first.reset();
  auto third = serial::open_termios_port(path_, {});
  EXPECT_TRUE(third) << third.error();
}

TEST_F(PtyPair, BaudRateIsTakenAndModemLinesFailWithoutCrashing) {
  auto port = open();
  ASSERT_TRUE(port);
  ASSERT_TRUE(port->set_baud_rate(921600));
  EXPECT_EQ(port->baud_rate(), 921600u);
  termios t{};
  ASSERT_EQ(::tcgetattr(slave_, &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B921600));
  EXPECT_FALSE(port->set_baud_rate(123456));

  // A pty has no modem lines: the calls report it, which is why tests put a
  // decorator in front of the port to see them.
  EXPECT_FALSE(port->set_dtr(true));
  EXPECT_FALSE(port->set_dtr_rts(false, true));
}

TEST_F(PtyPair, AFarEndThatGoesAwayIsAReadError) {
  auto port = open({.baud_rate = 115200, .read_timeout = 500ms});
  ASSERT_TRUE(port);
  ::close(master_);
  master_ = -1;
  std::array<std::uint8_t, 16> buf{};
  auto n = port->read(buf);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().find("disconnected"), std::string::npos) << n.error();
  EXPECT_FALSE(port->write_all(zelvo::as_bytes("x"), 1s));
}

// A far end that stops reading: the write ends at its limit instead of waiting
// for room that never comes.
TEST_F(PtyPair, AWriteToAFarEndThatStopsReadingEndsAtItsLimit) {
  auto port = open();
  ASSERT_TRUE(port);
  const Bytes lots(1 << 20, 0x55);
  auto writing = std::async(std::launch::async, [&] { return port->write_all(lots, 100ms); });
  if (writing.wait_for(5s) != std::future_status::ready) {
    ::close(master_);  // lets a write that waits for ever come back
    master_ = -1;
    (void)writing.get();
    FAIL() << "the write waited past its limit";
  }
  auto written = writing.get();
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("write timed out after 100 ms with ")) << written.error();
  EXPECT_TRUE(written.error().ends_with(" of 1048576 bytes unsent (the device is not reading)")) << written.error();
}

// The drain watches the output queue against its limit (a pty's queue is
// always empty to the writer, so the waiting is shown on a queue of our own).
TEST(WaitUntilDrained, EndsWhenTheQueueEmptiesAtItsLimitOrOnAFailedQuery) {
  int polls = 0;
  EXPECT_TRUE(serial::wait_until_drained([&]() -> zelvo::Result<std::size_t> { return ++polls < 3 ? 10u : 0u; }, 1s));
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(serial::wait_until_drained([]() -> zelvo::Result<std::size_t> { return 42u; }, 20ms),
            zelvo::Status(zelvo::fail(serial::drain_timeout_message(20ms, 42))));
  EXPECT_EQ(serial::drain_timeout_message(20ms, 42),
            "flush timed out after 20 ms with 42 bytes still queued (the device is not reading)");
  EXPECT_EQ(serial::wait_until_drained([]() -> zelvo::Result<std::size_t> { return zelvo::fail("Input/output error"); },
                                       1s),
            zelvo::Status(zelvo::fail("Input/output error")));
}

TEST(TermiosPort, OpenFailuresNameTheReason) {
  auto missing = serial::open_termios_port("/dev/does-not-exist-zelvo", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();

  auto not_tty = serial::open_termios_port("/dev/null", {});
  ASSERT_FALSE(not_tty);
  EXPECT_EQ(not_tty.error(), "not a terminal device");
}

// The machine's own listing: whatever it finds (no USB bus here), it must answer.
TEST(SystemEnumerator, ListsWithoutFailing) {
  auto ports = serial::system_enumerator()->list();
  ASSERT_TRUE(ports) << ports.error();
  for (const auto& port : *ports) EXPECT_FALSE(port.path.empty());
}

}  // namespace
