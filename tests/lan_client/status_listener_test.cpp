#include "lan_client/status_listener.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <arpa/inet.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <optional>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "lan_client/frame.hpp"
#include "support/temp_dir.hpp"

#include "lan_test_support.hpp"

namespace zelvo::lan_client {
namespace {

using namespace testing;

class StatusListenerTest : public LanTest {
 protected:
  void SetUp() override {
    LanTest::SetUp();
    ASSERT_TRUE(other.start());
  }
  void TearDown() override {
    other.stop();
    LanTest::TearDown();
  }

  Result<Json> listen(std::vector<StatusPeerArg> peers) { return run(rt, listener.listen(app, std::move(peers))); }
  std::uint16_t port() const { return *listener.local_port(); }

  // Runs `send`, which sends `datagrams` datagrams, and waits until the listener
  // has dealt with all of them; answers the events of `name` they caused (the
  // reports handed on, unless asked for the refusals).
  std::vector<RecordingApp::Event> after(std::size_t datagrams, const std::function<void()>& send,
                                         std::string_view name = kLanStatusEvent) {
    return after_on(listener, datagrams, send, name);
  }
  std::vector<RecordingApp::Event> after_on(const StatusListener& on, std::size_t datagrams,
                                            const std::function<void()>& send,
                                            std::string_view name = kLanStatusEvent) {
    const std::size_t before = app->events().size();
    const std::uint64_t handled = on.datagrams_handled();
    send();
    EXPECT_TRUE(eventually([&] { return on.datagrams_handled() >= handled + datagrams; }));
    auto events = app->events();
    std::vector<RecordingApp::Event> caused;
    for (auto it = events.begin() + static_cast<long>(before); it != events.end(); ++it) {
      if (it->name == name) caused.push_back(*it);
    }
    return caused;
  }
  std::size_t count_lines(const LogCapture& log, const std::string& fragment) const {
    std::size_t n = 0;
    for (const auto& line : log.err()) n += line.find(fragment) != std::string::npos ? 1 : 0;
    return n;
  }

  // One datagram from a loopback address of the caller's choice (all of
  // 127.0.0.0/8 is this machine), as anyone on the network could send it.
  void send_from(const std::string& local, ByteView datagram) const {
    asio::io_context context;
    asio::ip::udp::socket socket(context, asio::ip::udp::endpoint(asio::ip::make_address(local), 0));
    socket.send_to(asio::buffer(datagram.data(), datagram.size()),
                   asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
  }

  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  StatusListener listener{StatusListener::Options{.bind_address = "127.0.0.1", .port = 0}};
  const Key other_key = make_key(50);
  devsim::LanController other{rt.executor(), devsim::LanControllerOptions{.key = other_key}};
};

TEST_F(StatusListenerTest, RegisteredPeerReportsBecomeEvents) {
  ASSERT_EQ(listen({{"dev-a", "127.0.0.1", key_b64}}), Json(nullptr));
  device.trip_output(2, "OUTPUT_OVERCURRENT", 3.1, 2.5, true);
  const std::string report = device.status_report();
  auto events = after(1, [&] { ASSERT_TRUE(device.send_status("127.0.0.1", port(), report)); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "lan-status");
  EXPECT_EQ(events[0].payload, (Json{{"deviceId", "dev-a"}, {"payload", report}}));
  EXPECT_EQ(events[0].payload.dump(), R"({"deviceId":"dev-a","payload":)" + Json(report).dump() + "}");
}

TEST_F(StatusListenerTest, UnknownKeyIsDroppedWithOneWarningPerAddress) {
  LogCapture log;
  ASSERT_TRUE(listen({{"dev-a", "127.0.0.1", key_b64}}));
  auto events = after(2, [&] {
    ASSERT_TRUE(other.send_status("127.0.0.1", port()));
    ASSERT_TRUE(other.send_status("127.0.0.1", port()));
  });
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(count_lines(log, "[lan-status] 127.0.0.1 frame dropped: no registered key opens it (stale LAN key for "
                             "this device?)"),
            1u);
  // A frame that opens from that address re-arms the warning.
  events = after(2, [&] {
    ASSERT_TRUE(device.send_status("127.0.0.1", port()));
    ASSERT_TRUE(other.send_status("127.0.0.1", port()));
  });
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(count_lines(log, "frame dropped"), 2u);
}

TEST_F(StatusListenerTest, ReplaysAreRefusedAndWarnedOnceUntilAFreshReport) {
  LogCapture log;
  ASSERT_TRUE(listen({{"dev-a", "127.0.0.1", key_b64}}));
  Result<Bytes> first, second;
  after(2, [&] {
    first = device.send_status("127.0.0.1", port(), "one");
    second = device.send_status("127.0.0.1", port(), "two");
  });
  ASSERT_TRUE(first && second);
  auto refusals = after(
      3,
      [&] {
        ASSERT_TRUE(device.send_raw("127.0.0.1", port(), *second));  // the same frame again
        ASSERT_TRUE(device.send_raw("127.0.0.1", port(), *second));
        ASSERT_TRUE(device.send_raw("127.0.0.1", port(), *first));  // an older counter
      },
      kLanStatusRefusedEvent);
  // No report is handed on; the refusal is said to the page once, as the warning.
  ASSERT_EQ(app->events().size(), 3u);  // one, two, the refusal
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].payload, (Json{{"deviceId", "dev-a"}, {"reason", "replay"}}));
  EXPECT_EQ(count_lines(log, "[lan-status] dev-a (127.0.0.1) frame rejected as replay (counter "), 1u);

  auto events = after(2, [&] {
    ASSERT_TRUE(device.send_status("127.0.0.1", port(), "three"));
    ASSERT_TRUE(device.send_raw("127.0.0.1", port(), *second));
  });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["payload"], "three");
  EXPECT_EQ(app->events().back().name, "lan-status-refused");
  EXPECT_EQ(count_lines(log, "frame rejected as replay"), 2u);
}

// A controller whose counter went back is refused until it has a new key: given
// one, its reports count from afresh, though the device stays registered.
TEST_F(StatusListenerTest, ANewKeyStartsTheDevicesCountersAfresh) {
  ASSERT_TRUE(listen({{"dev-a", "127.0.0.1", key_b64}}));
  after(2, [&] {
    ASSERT_TRUE(device.send_status("127.0.0.1", port(), "one"));
    ASSERT_TRUE(device.send_status("127.0.0.1", port(), "two"));
  });
  const Key fresh_key = make_key(2);
  ASSERT_TRUE(listen({{"dev-a", "127.0.0.1", key_text(fresh_key)}}));
  // Its counter starts again from the bottom under the new key.
  auto low = seal_frame(fresh_key, Direction::device_to_app, 1, as_bytes(std::string_view("afresh")));
  ASSERT_TRUE(low);
  auto events = after(1, [&] { ASSERT_TRUE(device.send_raw("127.0.0.1", port(), *low)); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["payload"], "afresh");
}

// Keeping a counter is a file write with two fsyncs: the receiver only hands
// it over. Reports go on being taken while a write is stuck, the counters
// handed over meanwhile are written as one (the latest), and a device that
// leaves the list and comes back is held to the counter still waiting.
TEST_F(StatusListenerTest, KeptCountersAreWrittenOffTheReceiveLoop) {
  zelvo::testing::TempDir dir;
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::vector<std::uint64_t> written;
  StatusListener slow_disk{StatusListener::Options{
      .bind_address = "127.0.0.1",
      .port = 0,
      .save_counter = [&](const StatusCounters& where, std::string_view device_id, const Key& k,
                          std::uint64_t counter) {
        std::unique_lock lock(mutex);
        released_cv.wait(lock, [&] { return released; });
        written.push_back(counter);
        return where.save(device_id, k, counter);
      }}};
  slow_disk.keep_counters_in(dir.path() / "kept");
  ASSERT_TRUE(run(rt, slow_disk.listen(app, {{"dev-a", "127.0.0.1", key_b64}})));
  const std::uint16_t at = *slow_disk.local_port();

  Result<Bytes> last;
  auto events = after_on(slow_disk, 3, [&] {
    for (const char* report : {"one", "two", "three"}) last = device.send_status("127.0.0.1", at, report);
  });
  EXPECT_EQ(events.size(), 3u) << "the receiver waited for a write";
  ASSERT_TRUE(last);
  ASSERT_TRUE(run(rt, slow_disk.listen(app, {})));
  ASSERT_TRUE(run(rt, slow_disk.listen(app, {{"dev-a", "127.0.0.1", key_b64}})));
  EXPECT_TRUE(after_on(slow_disk, 1, [&] { ASSERT_TRUE(device.send_raw("127.0.0.1", at, *last)); }).empty());

  {
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  slow_disk.flush_kept_counters();
  std::lock_guard lock(mutex);
  ASSERT_FALSE(written.empty());
  EXPECT_LE(written.size(), 2u);  // the first write, then the rest as one
  EXPECT_EQ(written.back(), frame_counter(*last));
}

// A recorded report played back after a restart, or after the device left the
// list and came back, is still a replay: the last counter is kept on disk.
TEST_F(StatusListenerTest, AReportRecordedBeforeARestartIsRefusedAfterIt) {
  zelvo::testing::TempDir dir;
  const auto kept = dir.path() / "lan-status-counters";
  listener.keep_counters_in(kept);
  ASSERT_TRUE(listen({{"dev-a", "127.0.0.1", key_b64}}));
  Result<Bytes> first, second;
  after(2, [&] {
    first = device.send_status("127.0.0.1", port(), "one");
    second = device.send_status("127.0.0.1", port(), "two");
  });
  ASSERT_TRUE(first && second);
  ASSERT_EQ(app->events().size(), 2u);

  // The device leaves the list and comes back.
  ASSERT_TRUE(listen({}));
  ASSERT_TRUE(listen({{"dev-a", "127.0.0.1", key_b64}}));
  EXPECT_TRUE(after(1, [&] { ASSERT_TRUE(device.send_raw("127.0.0.1", port(), *second)); }).empty());

  // The next start, after this one ended (and wrote what it kept): a listener
  // of its own on the same folder.
  listener.flush_kept_counters();
  LogCapture log;
  StatusListener restarted{StatusListener::Options{.bind_address = "127.0.0.1", .port = 0}};
  restarted.keep_counters_in(kept);
  ASSERT_TRUE(run(rt, restarted.listen(app, {{"dev-a", "127.0.0.1", key_b64}})));
  const std::uint16_t restarted_port = *restarted.local_port();
  EXPECT_TRUE(after_on(restarted, 2, [&] {
                ASSERT_TRUE(device.send_raw("127.0.0.1", restarted_port, *second));
                ASSERT_TRUE(device.send_raw("127.0.0.1", restarted_port, *first));
              }).empty());
  EXPECT_EQ(count_lines(log, "[lan-status] dev-a (127.0.0.1) frame rejected as replay (counter "), 1u);
  EXPECT_EQ(after_on(restarted, 1, [&] {
              ASSERT_TRUE(device.send_status("127.0.0.1", restarted_port, "three"));
            }).size(),
            1u);

  // What is kept is the owner's alone and names no device (looked at once the
  // writer has nothing left to write, so no file is half-way through its rename).
  restarted.flush_kept_counters();
  struct stat info {};
  ASSERT_EQ(::stat(kept.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kept)) {
    ++files;
    ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(entry.path().filename().string().find("dev-a"), std::string::npos);
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(StatusListenerTest, ReportFromAnUnboundAddressRebindsItsDevice) {
  LogCapture log;
  ASSERT_TRUE(listen({{"dev-a", "192.0.2.10", key_b64}}));  // the address it had before
  auto events = after(1, [&] { ASSERT_TRUE(device.send_status("127.0.0.1", port(), "moved")); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["deviceId"], "dev-a");
  EXPECT_EQ(count_lines(log, "[lan-status] 127.0.0.1 is dev-a, not <unregistered> \u2014 binding corrected"), 1u);
}

TEST_F(StatusListenerTest, RegistryIsReplacedByEveryCall) {
  LogCapture log;
  ASSERT_TRUE(listen({{"dev-x", "127.0.0.1", "bad"},
                      {"dev-b", "127.0.0.1", key_text(other_key)},
                      {"dev-a", "127.0.0.1", key_b64}}));
  EXPECT_EQ(count_lines(log, "[lan-status] skipping dev-x: bad key (bad LAN key base64: "), 1u);
  EXPECT_EQ(count_lines(log, "[lan-status] dev-b and dev-a both resolve to 127.0.0.1 \u2014 endpoint cache is stale"),
            1u);
  const auto bound = port();

  // dev-a's report opens with the key bound to the address; a replay is refused.
  Result<Bytes> frame;
  auto events = after(2, [&] {
    frame = device.send_status("127.0.0.1", port(), "a1");
    ASSERT_TRUE(frame);
    ASSERT_TRUE(device.send_raw("127.0.0.1", port(), *frame));
  });
  ASSERT_EQ(events.size(), 1u);

  // Leaving the registry forgets the device's replay history: registered again,
  // the old frame is its first report.
  ASSERT_TRUE(listen({}));
  ASSERT_TRUE(listen({{"dev-a", "127.0.0.1", key_b64}}));
  EXPECT_EQ(port(), bound);  // no second socket
  events = after(1, [&] { ASSERT_TRUE(device.send_raw("127.0.0.1", port(), *frame)); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["payload"], "a1");
}

TEST_F(StatusListenerTest, PayloadThatIsNotUtf8IsDroppedButCounted) {
  LogCapture log;
  ASSERT_TRUE(listen({{"dev-a", "127.0.0.1", key_b64}}));
  Result<Bytes> frame;
  auto events = after(2, [&] {
    frame = device.send_status("127.0.0.1", port(), std::string("\xFF\xFE", 2));
    ASSERT_TRUE(frame);
    ASSERT_TRUE(device.send_raw("127.0.0.1", port(), *frame));
  });
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(count_lines(log, "[lan-status] 127.0.0.1 payload was not UTF-8"), 1u);
  EXPECT_EQ(count_lines(log, "frame rejected as replay"), 1u);
}

TEST_F(StatusListenerTest, PortInUseFailsAndALaterCallTriesAgain) {
  ASSERT_TRUE(listen({}));
  StatusListener second(StatusListener::Options{.bind_address = "127.0.0.1", .port = port()});
  auto refused = run(rt, second.listen(app, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "UDP :" + std::to_string(port()) + " bind failed: Address already in use");
  EXPECT_FALSE(second.local_port());
}

// The application replaces itself with a fresh copy after an update, and its
// web view starts processes of its own: either would inherit the bound socket,
// and the copy's listener would find its own port taken by a socket nobody reads.
TEST_F(StatusListenerTest, AProcessStartedMeanwhileInheritsNoListeningSocket) {
  ASSERT_TRUE(listen({}));
  // The socket bound to the listener's port, as /proc names it ("socket:[inode]").
  std::optional<std::string> own;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error || !target.starts_with("socket:")) continue;
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int type = 0;
    socklen_t type_length = sizeof type;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.ss_family != AF_INET) continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_DGRAM) continue;
    if (ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port) == port()) own = target;
  }
  ASSERT_TRUE(own) << "the listener's socket is not found here";

  pid_t child = 0;
  char sleep_program[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_program, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&child, sleep_program, nullptr, nullptr, argv, environ), 0);
  const std::string child_fds = "/proc/" + std::to_string(child) + "/fd";
  ASSERT_TRUE(eventually([&] {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", error).filename() == "sleep";
  }));
  bool inherited = false;
  for (const auto& entry : std::filesystem::directory_iterator(child_fds)) {
    std::error_code error;
    inherited = inherited || std::filesystem::read_symlink(entry.path(), error).string() == *own;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(inherited) << "the child holds the listener's " << *own;
}

// dev-a stands at 127.0.0.2, dev-b at 127.0.0.1. Whatever arrives from dev-a's
// address, dev-a's own fresh reports are heard afterwards.
TEST_F(StatusListenerTest, AnotherDevicesFramesNeverSilenceADevice) {
  struct Step {
    const char* from;
    const char* frame;  // a1, a2, a3 (dev-a's key), b1, b2 (dev-b's)
    const char* event;  // the device whose event it gives, or nullptr
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::size_t corrections;  // "binding corrected" lines
  };
  const Case cases[] = {
      {"dev-b's report replayed from dev-a's address",
       {{"127.0.0.1", "b1", "dev-b"}, {"127.0.0.2", "a1", "dev-a"}, {"127.0.0.2", "b1", nullptr},
        {"127.0.0.2", "a2", "dev-a"}},
       0},
      {"dev-b really sending from dev-a's address",
       {{"127.0.0.2", "a1", "dev-a"}, {"127.0.0.2", "b1", "dev-b"}, {"127.0.0.2", "a2", "dev-a"},
        {"127.0.0.1", "b2", "dev-b"}},
       2},
      {"a replay from an unregistered address",
       {{"127.0.0.2", "a1", "dev-a"}, {"127.0.0.3", "a1", nullptr}, {"127.0.0.2", "a2", "dev-a"},
        {"127.0.0.3", "a3", "dev-a"}},
       1},
  };
  const Key key_a = key;
  const std::map<std::string, Bytes> frames = {
      {"a1", *seal_frame(key_a, Direction::device_to_app, 100, as_bytes(std::string_view("a1")))},
      {"a2", *seal_frame(key_a, Direction::device_to_app, 101, as_bytes(std::string_view("a2")))},
      {"a3", *seal_frame(key_a, Direction::device_to_app, 102, as_bytes(std::string_view("a3")))},
      {"b1", *seal_frame(other_key, Direction::device_to_app, 200, as_bytes(std::string_view("b1")))},
      {"b2", *seal_frame(other_key, Direction::device_to_app, 201, as_bytes(std::string_view("b2")))},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // Each call starts the devices afresh (no history); the socket stays.
    ASSERT_TRUE(listen({}));
    ASSERT_TRUE(listen({{"dev-a", "127.0.0.2", key_b64}, {"dev-b", "127.0.0.1", key_text(other_key)}}));
    for (const auto& step : c.steps) {
      auto events = after(1, [&] { send_from(step.from, frames.at(step.frame)); });
      if (step.event == nullptr) {
        EXPECT_TRUE(events.empty()) << c.name << ": " << step.frame << " from " << step.from;
      } else {
        ASSERT_EQ(events.size(), 1u) << c.name << ": " << step.frame << " from " << step.from;
        EXPECT_EQ(events[0].payload["deviceId"], step.event) << c.name;
        EXPECT_EQ(events[0].payload["payload"], step.frame) << c.name;
      }
    }
    EXPECT_EQ(count_lines(log, "binding corrected"), c.corrections) << c.name;
  }
}

// Anyone can send junk from ever new addresses; the warnings remembered stay
// few, the oldest going first (and warning again when it comes back).
TEST_F(StatusListenerTest, AddressWarningsAreBounded) {
  StatusListener small{StatusListener::Options{.bind_address = "127.0.0.1", .port = 0, .address_warnings = 3}};
  ASSERT_TRUE(run(rt, small.listen(app, {{"dev-a", "127.0.0.1", key_b64}})));
  const std::uint16_t to = *small.local_port();
  LogCapture log;
  const Bytes junk(40, 0x01);
  const auto send_junk = [&](const std::string& from) {
    const std::uint64_t handled = small.datagrams_handled();
    asio::io_context context;
    asio::ip::udp::socket socket(context, asio::ip::udp::endpoint(asio::ip::make_address(from), 0));
    socket.send_to(asio::buffer(junk), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), to));
    EXPECT_TRUE(eventually([&] { return small.datagrams_handled() > handled; }));
  };
  for (int host = 10; host < 15; ++host) send_junk("127.0.0." + std::to_string(host));
  EXPECT_EQ(count_lines(log, "frame dropped"), 5u);
  send_junk("127.0.0.14");  // still remembered: no line
  EXPECT_EQ(count_lines(log, "frame dropped"), 5u);
  send_junk("127.0.0.10");  // pushed out long ago: warns again
  EXPECT_EQ(count_lines(log, "[lan-status] 127.0.0.10 frame dropped"), 2u);
}

// Junk from addresses that keep changing must not write a line each: the
// warning as a whole keeps to its rate, and the next line written says how
// many were held back.
TEST_F(StatusListenerTest, AddressWarningsKeepToARateAsAWhole) {
  const Bytes junk(40, 0x01);
  {
    LogCapture log;
    ASSERT_TRUE(listen({{"dev-a", "127.0.0.1", key_b64}}));
    // 1,028 datagrams from 257 addresses, four from each.
    for (int host = 0; host < 257; ++host) {
      const std::string from = "127.0." + std::to_string(2 + host / 250) + "." + std::to_string(2 + host % 250);
      after(4, [&] {
        for (int i = 0; i < 4; ++i) send_from(from, junk);
      });
    }
    EXPECT_EQ(count_lines(log, "frame dropped"), StatusListener::Options{}.address_warning_burst);
  }

  StatusListener brief{StatusListener::Options{
      .bind_address = "127.0.0.1", .port = 0, .address_warning_burst = 2, .address_warning_window = 1s}};
  ASSERT_TRUE(run(rt, brief.listen(app, {{"dev-a", "127.0.0.1", key_b64}})));
  LogCapture later;
  const auto send_junk = [&](const std::string& from) {
    const std::uint64_t handled = brief.datagrams_handled();
    asio::io_context context;
    asio::ip::udp::socket socket(context, asio::ip::udp::endpoint(asio::ip::make_address(from), 0));
    socket.send_to(asio::buffer(junk), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), *brief.local_port()));
    EXPECT_TRUE(eventually([&] { return brief.datagrams_handled() > handled; }));
  };
  for (int host = 10; host < 15; ++host) send_junk("127.0.0." + std::to_string(host));
  EXPECT_EQ(count_lines(later, "frame dropped"), 2u);
  // The window passes; it is long enough that the five datagrams above fall in
  // it on a loaded machine.
  std::this_thread::sleep_for(1100ms);
  send_junk("127.0.0.20");
  EXPECT_EQ(count_lines(later, "frame dropped"), 3u);
  EXPECT_EQ(count_lines(later, "[lan-status] 127.0.0.20 frame dropped: no registered key opens it (stale LAN key for "
                               "this device?); 3 more such warning(s) held back before this one"),
            1u)
      << later.err().back();
}

}  // namespace
}  // namespace zelvo::lan_client
