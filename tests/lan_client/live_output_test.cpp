#include "lan_client/live_output.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "lan_test_support.hpp"

namespace zelvo::lan_client {
namespace {

using namespace testing;

constexpr auto kPeriod = 100ms;

class LiveOutputTest : public LanTest {
 protected:
  Result<Json> switch_output(std::string output, bool on, std::optional<std::string> key = std::nullopt,
                             std::optional<HeartbeatOwner> owner = std::nullopt) {
    Limits limits;
    limits.heartbeat_period = kPeriod;
    return run(rt, beats.switch_output("127.0.0.1", device.udp_port(), key.value_or(key_b64), std::move(output), on,
                                       limits, owner));
  }
  Result<Json> hold_for(HeartbeatOwner page, std::string output) {
    return switch_output(std::move(output), true, std::nullopt, page);
  }
  // The datagrams of `output` after `since`: how many, and the last one's state.
  std::pair<std::size_t, bool> since(const std::string& output, Clock::time_point since) const {
    std::size_t n = 0;
    bool on = false;
    for (const auto& d : datagrams_of(output)) {
      if (d.at < since) continue;
      ++n;
      on = d.on;
    }
    return {n, on};
  }
  std::vector<devsim::LanController::Datagram> datagrams_of(const std::string& output) const {
    std::vector<devsim::LanController::Datagram> mine;
    for (const auto& d : device.datagrams())
      if (d.output == output) mine.push_back(d);
    return mine;
  }
  void TearDown() override {
    beats.stop_all();
    LanTest::TearDown();
  }

  Heartbeats beats{Heartbeats::Options{.bind_address = "127.0.0.1"}};
};

TEST(LiveOutputPayload, IsCompactWithOThenS) {
  EXPECT_EQ(live_output_payload("output3", true), R"({"o":"output3","s":1})");
  EXPECT_EQ(live_output_payload("out\"put", false), R"({"o":"out\"put","s":0})");
}

TEST_F(LiveOutputTest, HeldOutputIsResentOnAFixedGrid) {
  const auto start = Clock::now();
  ASSERT_EQ(switch_output("output3", true), Json(nullptr));
  std::this_thread::sleep_for(kPeriod * 5 + kPeriod / 2);
  auto sent = datagrams_of("output3");
  ASSERT_GE(sent.size(), 5u);
  EXPECT_LE(sent.size(), 7u);
  EXPECT_LT(ms_between(start, sent[0].at), kPeriod.count());  // the command's own datagram goes at once
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(sent[i].on);
    if (i > 0) {
      EXPECT_GT(sent[i].counter, sent[i - 1].counter);  // every resend sealed anew
    }
  }
  // Resends sit on the grid start + k × period, however late one of them ran.
  for (std::size_t k = 1; k < sent.size(); ++k) {
    const auto offset = ms_between(sent[0].at, sent[k].at) - static_cast<long long>(k) * kPeriod.count();
    EXPECT_GE(offset, -20) << "resend " << k;
    EXPECT_LE(offset, 60) << "resend " << k;
  }
  EXPECT_TRUE(beats.running("127.0.0.1", "output3"));
  EXPECT_EQ(device.outputs_on(), std::set<std::size_t>{3});
  EXPECT_TRUE(device.refusals().empty());
}

TEST_F(LiveOutputTest, OffStopsTheHeartbeatAfterOneOffDatagram) {
  ASSERT_TRUE(switch_output("output1", true));
  std::this_thread::sleep_for(kPeriod * 2);
  ASSERT_TRUE(switch_output("output1", false));
  std::this_thread::sleep_for(kPeriod * 4);
  auto sent = datagrams_of("output1");
  std::size_t offs = 0;
  std::size_t last_off = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (!sent[i].on) {
      ++offs;
      last_off = i;
    }
  }
  EXPECT_EQ(offs, 1u);
  EXPECT_GE(last_off, 2u);
  // No resend follows the off: it would switch the output on again.
  EXPECT_EQ(last_off, sent.size() - 1);
  EXPECT_FALSE(beats.running("127.0.0.1", "output1"));
}

TEST_F(LiveOutputTest, OffWithoutHeartbeatSendsOneDatagram) {
  ASSERT_EQ(switch_output("output2", false), Json(nullptr));
  std::this_thread::sleep_for(kPeriod * 2);
  auto sent = datagrams_of("output2");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].on);
}

TEST_F(LiveOutputTest, OnAgainRestartsOneHeartbeatAndOutputsAreIndependent) {
  ASSERT_TRUE(switch_output("output4", true));
  ASSERT_TRUE(switch_output("output5", true));
  std::this_thread::sleep_for(kPeriod * 2);
  ASSERT_TRUE(switch_output("output4", true));
  const auto again = Clock::now();
  std::this_thread::sleep_for(kPeriod * 4 + kPeriod / 2);
  std::vector<Clock::time_point> after;
  for (const auto& d : datagrams_of("output4")) {
    if (d.at >= again) after.push_back(d.at);
  }
  ASSERT_GE(after.size(), 2u);  // still beating
  // One heartbeat from the second call: about one datagram per period over the
  // time actually observed, not two (a loaded machine may send fewer, never more).
  const auto observed = ms_between(again, after.back());
  EXPECT_LE(after.size(), static_cast<std::size_t>(observed / kPeriod.count()) + 2) << observed << " ms observed";
  std::size_t other = 0;
  for (const auto& d : datagrams_of("output5")) other += d.at >= again ? 1 : 0;
  EXPECT_GE(other, 1u);  // the other output's heartbeat went on beside it
  EXPECT_TRUE(beats.running("127.0.0.1", "output5"));
}

// A page that reloads (its view commits a new document) knows nothing of the
// outputs it held: each goes off once and its heartbeat ends, while the new
// page's and another view's go on beating.
TEST_F(LiveOutputTest, OutputsHeldForAPageThatWentGoOffOnce) {
  const HeartbeatOwner old_page{1, 1}, new_page{1, 2}, other_view{2, 1};
  ASSERT_TRUE(hold_for(old_page, "output1"));
  ASSERT_TRUE(hold_for(new_page, "output3"));
  ASSERT_TRUE(hold_for(other_view, "output4"));
  std::this_thread::sleep_for(kPeriod * 2);

  beats.release_pages(1, 1);
  const auto released = Clock::now();
  // An "on" of the gone page that was still under way is followed by its off.
  ASSERT_TRUE(hold_for(old_page, "output6"));
  std::this_thread::sleep_for(kPeriod * 4);

  for (const char* gone : {"output1", "output6"}) {
    SCOPED_TRACE(gone);
    const auto sent = datagrams_of(gone);
    ASSERT_FALSE(sent.empty());
    EXPECT_FALSE(sent.back().on);
    std::size_t offs = 0;
    for (const auto& d : sent) offs += d.on ? 0 : 1;
    EXPECT_EQ(offs, 1u);
    // At most the one resend that was under way, then the off, then nothing.
    EXPECT_LE(since(gone, released).first, 2u);
    EXPECT_LT(ms_between(released, sent.back().at), kPeriod.count() * 3);
    EXPECT_FALSE(beats.running("127.0.0.1", gone));
  }
  for (const char* held : {"output3", "output4"}) {
    SCOPED_TRACE(held);
    const auto [n, on] = since(held, released);
    EXPECT_GE(n, 2u);
    EXPECT_TRUE(on);
    EXPECT_TRUE(beats.running("127.0.0.1", held));
  }
  EXPECT_EQ(device.outputs_on(), (std::set<std::size_t>{3, 4}));

  // The view destroyed: every page of it has gone.
  beats.release_pages(1, std::numeric_limits<std::uint64_t>::max());
  std::this_thread::sleep_for(kPeriod * 3);
  EXPECT_FALSE(beats.running("127.0.0.1", "output3"));
  EXPECT_TRUE(beats.running("127.0.0.1", "output4"));
}

// The application ends (its window closed, Quit): every held output goes off
// at once, whoever held it, and the process waits for those offs to leave
// rather than for the next heartbeat, which it would never reach.
TEST_F(LiveOutputTest, HeldOutputsGoOffAtOnceWhenTheApplicationEnds) {
  platform::runtime::Runtime app{{.worker_threads = 2, .blocking_threads = 1}};
  app.start();
  Heartbeats held{Heartbeats::Options{.bind_address = "127.0.0.1"}};
  Limits limits;
  limits.heartbeat_period = 10s;  // no tick comes during the test
  const HeartbeatOwner page{1, 1};
  ASSERT_TRUE(run(app, held.switch_output("127.0.0.1", device.udp_port(), key_b64, "output3", true, limits, page)));
  ASSERT_TRUE(run(app, held.switch_output("127.0.0.1", device.udp_port(), key_b64, "output4", true, limits)));
  ASSERT_TRUE(run(app, held.switch_output("127.0.0.1", device.udp_port(), key_b64, "output5", true, limits)));
  ASSERT_TRUE(run(app, held.switch_output("127.0.0.1", device.udp_port(), key_b64, "output5", false, limits)));
  ASSERT_TRUE(eventually([&] { return device.outputs_on() == std::set<std::size_t>{3, 4}; }));

  const auto quit = Clock::now();
  held.release_all();
  EXPECT_TRUE(held.settle(300ms));
  EXPECT_LT(ms_between(quit, Clock::now()), 300);
  app.stop();  // the process ends here

  ASSERT_TRUE(eventually([&] { return device.outputs_on().empty(); }));
  for (const char* output : {"output3", "output4", "output5"}) {
    SCOPED_TRACE(output);
    const auto sent = datagrams_of(output);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_FALSE(sent.back().on);
    std::size_t offs = 0;
    for (const auto& d : sent) offs += d.on ? 0 : 1;
    EXPECT_EQ(offs, 1u);  // the one already off gets no second off
  }
  EXPECT_TRUE(device.refusals().empty());
}

// A page destroyed with its view: its outputs go off at once too, not at
// their next heartbeat.
TEST_F(LiveOutputTest, AGonePageSendsItsOffsAtOnce) {
  Limits limits;
  limits.heartbeat_period = 10s;
  const HeartbeatOwner page{7, 1};
  ASSERT_TRUE(run(rt, beats.switch_output("127.0.0.1", device.udp_port(), key_b64, "output2", true, limits, page)));
  const auto gone = Clock::now();
  beats.release_pages(7, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(eventually([&] {
    const auto sent = datagrams_of("output2");
    return sent.size() == 2 && !sent.back().on;
  }));
  EXPECT_LT(ms_between(gone, datagrams_of("output2").back().at), 1000);
  EXPECT_TRUE(beats.settle(300ms));
  EXPECT_FALSE(beats.running("127.0.0.1", "output2"));
}

// Each call is answered while it still holds its output's turn, so answers
// handed on from there come in the order the datagrams left: the call the
// page hears last is the one whose state the controller has.
TEST_F(LiveOutputTest, OverlappingCallsAreAnsweredInTheOrderTheyWereSent) {
  Limits limits;
  limits.heartbeat_period = 10s;  // no resend among the switches
  std::mutex mutex;
  std::vector<bool> answered;
  auto call = [&](bool on) {
    return beats.switch_output("127.0.0.1", device.udp_port(), key_b64, "output1", on, limits, std::nullopt,
                               [&mutex, &answered, on](const Result<Json>& result) {
                                 EXPECT_TRUE(result);
                                 std::lock_guard lock(mutex);
                                 answered.push_back(on);
                               });
  };
  constexpr std::size_t kPairs = 50;
  for (std::size_t pair = 0; pair < kPairs; ++pair) {
    auto on = rt.spawn_future(call(true));
    auto off = rt.spawn_future(call(false));
    ASSERT_TRUE(on.get());
    ASSERT_TRUE(off.get());
  }
  ASSERT_TRUE(eventually([&] { return datagrams_of("output1").size() >= 2 * kPairs; }));
  std::vector<bool> sent;
  for (const auto& d : datagrams_of("output1")) sent.push_back(d.on);
  std::lock_guard lock(mutex);
  EXPECT_EQ(sent, answered);
  EXPECT_TRUE(device.refusals().empty());
}

// Outputs of one controller switched at the same moment from several workers,
// with heartbeats beating beside them: the controller takes every datagram (it
// refuses one whose counter is not above the last it took, whatever its output),
// so no "off" is lost to another output's datagram sealed before it and sent after.
TEST_F(LiveOutputTest, DatagramsOfDifferentOutputsArriveInTheirCountersOrder) {
  Limits limits;
  limits.heartbeat_period = 5ms;
  constexpr int kOutputs = 8, kSwitches = 40;
  // Each output switched on and off in turn, the outputs side by side.
  auto flicker = [&](std::string output) -> asio::awaitable<int> {
    int failed = 0;
    asio::steady_timer pace(co_await asio::this_coro::executor);
    for (int i = 0; i < kSwitches; ++i) {
      auto done = co_await beats.switch_output("127.0.0.1", device.udp_port(), key_b64, output, i % 2 == 0, limits);
      failed += done ? 0 : 1;
      // Paced only so that the controller's socket keeps up, as a real one must.
      pace.expires_after(1ms);
      co_await pace.async_wait(asio::use_awaitable);
    }
    co_return failed;
  };
  std::vector<std::future<int>> outputs;
  for (int o = 1; o <= kOutputs; ++o) outputs.push_back(rt.spawn_future(flicker("output" + std::to_string(o))));
  for (auto& output : outputs) {
    ASSERT_EQ(output.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(output.get(), 0);
  }
  // Every "off" reaches the controller and is taken.
  const auto offs_taken = [&] {
    std::size_t n = 0;
    for (const auto& d : device.datagrams()) n += d.on ? 0 : 1;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return offs_taken() >= std::size_t{kOutputs * kSwitches / 2}; }))
      << offs_taken() << " offs taken of " << kOutputs * kSwitches / 2;
  EXPECT_TRUE(device.outputs_on().empty()) << device.outputs_on().size() << " outputs left on";
  for (const auto& refusal : device.refusals()) ADD_FAILURE() << refusal.channel << ": " << refusal.reason;
}

TEST_F(LiveOutputTest, BadKeyLeavesARunningHeartbeatAlone) {
  ASSERT_TRUE(switch_output("output6", true));
  auto refused = switch_output("output6", false, "not-a-key");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "bad LAN key base64: length is not a multiple of 4");
  EXPECT_TRUE(beats.running("127.0.0.1", "output6"));
}

TEST_F(LiveOutputTest, SocketFailuresAreNamed) {
  // A socket bound to an IPv4 address cannot reach an IPv6 one: fails locally.
  auto unreachable = run(rt, beats.switch_output("::1", 5885, key_b64, "output1", true));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("UDP connect ::1:5885: ")) << unreachable.error();
  EXPECT_FALSE(beats.running("::1", "output1"));

  Heartbeats badly_bound(Heartbeats::Options{.bind_address = "not an address"});
  auto unbound = run(rt, badly_bound.switch_output("127.0.0.1", device.udp_port(), key_b64, "output1", true));
  ASSERT_FALSE(unbound);
  EXPECT_TRUE(unbound.error().starts_with("UDP bind: ")) << unbound.error();
}

}  // namespace
}  // namespace zelvo::lan_client
