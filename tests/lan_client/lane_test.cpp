#include "lan_client/lane.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "lan_client/round_trip.hpp"
#include "lan_test_support.hpp"
#include "platform/runtime/timeout.hpp"

namespace zelvo::lan_client {
namespace {

using namespace testing;

// Who had the lane, in order.
class Turns {
 public:
  void took(std::string who) {
    std::lock_guard lock(mutex_);
    order_.push_back(std::move(who));
  }
  std::vector<std::string> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return order_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> order_;
};

asio::awaitable<void> take(Lane& lane, LaneTurn turn, Turns& turns, std::string who) {
  auto held = co_await lane.lock(turn);
  turns.took(std::move(who));
}

class LaneTest : public ::testing::Test {
 protected:
  void SetUp() override { rt.start(); }
  // Queues `who` on the lane and waits until it is parked there.
  std::future<void> queue(LaneTurn turn, std::string who) {
    auto future = rt.spawn_future(take(lane, turn, turns, std::move(who)));
    std::this_thread::sleep_for(10ms);
    return future;
  }

  platform::runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  Lane lane;
  Turns turns;
};

TEST_F(LaneTest, UrgentCallersGoAheadOfThoseWaitingInOrder) {
  auto held = run(rt, lane.lock());
  EXPECT_FALSE(lane.urgent_waiting());
  auto a = queue(LaneTurn::in_order, "a");
  auto u1 = queue(LaneTurn::urgent, "u1");
  auto b = queue(LaneTurn::in_order, "b");
  auto u2 = queue(LaneTurn::urgent, "u2");
  EXPECT_TRUE(lane.urgent_waiting());
  held.unlock();
  for (auto* f : {&a, &u1, &b, &u2}) ASSERT_EQ(f->wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(turns.order(), (std::vector<std::string>{"u1", "u2", "a", "b"}));
  EXPECT_FALSE(lane.urgent_waiting());
}

// A holder that steps aside lets the urgent callers through (one that comes
// while they run too), lending each of them its connection, and gets the lane
// back before anyone waiting in order, who gets no connection lent.
TEST_F(LaneTest, AHolderStepsAsideOnlyForUrgentCallersAndComesBackFirst) {
  const auto connection = std::make_shared<LentConnection>(rt.executor());
  auto holder = [&]() -> asio::awaitable<bool> {
    auto held = co_await lane.lock();
    co_await lane.step_aside(held, connection);  // nobody urgent: no step at all
    turns.took("holder");
    while (!lane.urgent_waiting()) co_await platform::runtime::sleep_for(1ms);
    co_await lane.step_aside(held, connection);
    turns.took(held.lent() ? "holder again, lent to itself" : "holder again");
    co_return held.owns_lock();
  };
  auto take_noting_lent = [&](LaneTurn turn, std::string who) -> asio::awaitable<void> {
    auto held = co_await lane.lock(turn);
    turns.took(who + (held.lent() == connection ? " on the holder's connection" : ""));
  };
  auto h = rt.spawn_future(holder());
  ASSERT_TRUE(eventually([&] { return turns.count() == 1; }));
  auto a = rt.spawn_future(take_noting_lent(LaneTurn::in_order, "a"));
  std::this_thread::sleep_for(10ms);
  // The first urgent caller takes long enough for a second to queue behind it.
  auto slow_urgent = [&]() -> asio::awaitable<void> {
    auto held = co_await lane.lock(LaneTurn::urgent);
    turns.took(held.lent() == connection ? "u1 on the holder's connection" : "u1");
    co_await platform::runtime::sleep_for(30ms);
  };
  auto u1 = rt.spawn_future(slow_urgent());
  ASSERT_TRUE(eventually([&] { return turns.count() == 2; }));
  auto u2 = rt.spawn_future(take_noting_lent(LaneTurn::urgent, "u2"));
  ASSERT_EQ(h.wait_for(kHang), std::future_status::ready);
  EXPECT_TRUE(h.get());
  for (auto* f : {&a, &u1, &u2}) ASSERT_EQ(f->wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(turns.order(), (std::vector<std::string>{"holder", "u1 on the holder's connection",
                                                     "u2 on the holder's connection", "holder again", "a"}));
}

// An urgent caller that gives up leaves the queue: the lane goes to whoever
// comes next, and a holder stepping aside for it gets the lane straight back.
TEST_F(LaneTest, AnUrgentCallerThatGivesUpLeavesTheQueue) {
  auto held = run(rt, lane.lock());
  auto gives_up = [&]() -> asio::awaitable<bool> {
    auto waited = co_await platform::runtime::with_timeout(lane.lock(LaneTurn::urgent), 20ms);
    co_return waited.has_value();
  };
  auto u = rt.spawn_future(gives_up());
  auto a = queue(LaneTurn::in_order, "a");
  ASSERT_EQ(u.wait_for(kHang), std::future_status::ready);
  EXPECT_FALSE(u.get());
  EXPECT_FALSE(lane.urgent_waiting());
  run(rt, lane.step_aside(held));
  EXPECT_TRUE(held.owns_lock());
  EXPECT_EQ(turns.count(), 0u);
  held.unlock();
  ASSERT_EQ(a.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(turns.order(), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace zelvo::lan_client
