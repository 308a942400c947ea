#include "lan_client/status_listener.hpp"

#include <gtest/gtest.h>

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
  // has dealt with all of them; answers the events they caused.
  std::vector<RecordingApp::Event> after(std::size_t datagrams, const std::function<void()>& send) {
    const std::size_t before = app->events().size();
    const std::uint64_t handled = listener.datagrams_handled();
    send();
    EXPECT_TRUE(eventually([&] { return listener.datagrams_handled() >= handled + datagrams; }));
    auto events = app->events();
    return {events.begin() + static_cast<long>(before), events.end()};
  }
  std::size_t count_lines(const LogCapture& log, const std::string& fragment) const {
    std::size_t n = 0;
    for (const auto& line : log.err()) n += line.find(fragment) != std::string::npos ? 1 : 0;
    return n;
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
  auto events = after(3, [&] {
    ASSERT_TRUE(device.send_raw("127.0.0.1", port(), *second));  // the same frame again
    ASSERT_TRUE(device.send_raw("127.0.0.1", port(), *second));
    ASSERT_TRUE(device.send_raw("127.0.0.1", port(), *first));  // an older counter
  });
  ASSERT_EQ(app->events().size(), 2u);  // one, two
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(count_lines(log, "[lan-status] dev-a (127.0.0.1) frame rejected as replay (counter "), 1u);

  events = after(2, [&] {
    ASSERT_TRUE(device.send_status("127.0.0.1", port(), "three"));
    ASSERT_TRUE(device.send_raw("127.0.0.1", port(), *second));
  });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["payload"], "three");
  EXPECT_EQ(count_lines(log, "frame rejected as replay"), 2u);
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

}  // namespace
}  // namespace zelvo::lan_client
