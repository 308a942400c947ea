#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/oneshot.hpp"

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/timeout.hpp"
#include "runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::platform::runtime {
namespace {

using namespace std::chrono_literals;
using testing::RuntimeTest;
using testing::run;
using testing::wait;

// Starts `recv` on a strand and returns once it has run to its first
// suspension, so the receiver is known to be parked (or done).
template <class T>
std::future<T> start_parked(Runtime& rt, asio::awaitable<T> recv) {
  auto strand = asio::make_strand(rt.executor());
  auto result = asio::co_spawn(strand, std::move(recv), asio::use_future);
  asio::post(strand, asio::use_future).get();
  return result;
}

TEST_F(RuntimeTest, OneShotDeliversOnceOrReportsClosed) {
  enum class Act { send, drop };
  struct Case {
    const char* name;
    bool receiver_waits_first;
    Act act;
    std::optional<int> received;
  };
  const Case cases[] = {
      {"sent before recv", false, Act::send, 7},
      {"sent while recv waits", true, Act::send, 7},
      {"dropped before recv", false, Act::drop, std::nullopt},
      {"dropped while recv waits", true, Act::drop, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = oneshot<int>();
    std::future<std::optional<int>> got;
    if (c.receiver_waits_first) got = start_parked(rt, rx.recv());
    if (c.act == Act::send) {
      EXPECT_TRUE(tx.send(7));
      EXPECT_FALSE(tx.send(8)) << "a one-shot sends once";
    } else {
      tx = OneShotSender<int>();
    }
    if (!c.receiver_waits_first) got = rt.spawn_future(rx.recv());
    EXPECT_EQ(wait(std::move(got)), c.received);
    EXPECT_EQ(run(rt, rx.recv()), std::nullopt) << "nothing is left after the first result";
  }
}

TEST_F(RuntimeTest, OneShotSendFailsOnceReceiverIsGone) {
  auto [tx, rx] = oneshot<std::string>();
  rx = OneShotReceiver<std::string>();
  EXPECT_FALSE(tx.send("late reply"));
}

asio::awaitable<void> produce(MpscSender<std::pair<int, int>> tx, int producer, int count) {
  for (int i = 0; i < count; ++i) {
    if (!co_await tx.send({producer, i})) co_return;
  }
}

asio::awaitable<std::vector<std::pair<int, int>>> drain(MpscReceiver<std::pair<int, int>> rx) {
  std::vector<std::pair<int, int>> got;
  while (auto v = co_await rx.recv()) got.push_back(*v);
  co_return got;
}

TEST_F(RuntimeTest, MpscCarriesEveryProducersValuesInOrderThenEnds) {
  constexpr int kProducers = 4, kEach = 300;
  // A small capacity keeps producers parked on a full queue most of the time.
  auto [tx, rx] = mpsc<std::pair<int, int>>(3);
  auto received = rt.spawn_future(drain(std::move(rx)));
  for (int p = 0; p < kProducers; ++p) rt.spawn(produce(tx, p, kEach));
  tx.close();  // now only the producers' copies keep the stream open

  auto got = wait(std::move(received));
  ASSERT_EQ(got.size(), std::size_t{kProducers * kEach});
  std::map<int, int> next;
  for (auto [producer, i] : got) {
    EXPECT_EQ(i, next[producer]) << "producer " << producer << " out of order";
    next[producer] = i + 1;
  }
  EXPECT_EQ(next.size(), std::size_t{kProducers});
}

TEST_F(RuntimeTest, MpscEndOfStreamWaitsForEverySenderAndTheBacklog) {
  auto [tx, rx] = mpsc<int>(4);
  auto clone = tx;
  EXPECT_EQ(tx.try_send(1), TrySend::sent);
  tx.close();
  EXPECT_EQ(tx.try_send(2), TrySend::closed) << "a closed sender sends nothing";

  EXPECT_EQ(run(rt, rx.recv()), 1);
  auto waiting = start_parked(rt, rx.recv());
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "a clone still holds the stream open";
  EXPECT_EQ(clone.try_send(3), TrySend::sent);
  EXPECT_EQ(wait(std::move(waiting)), 3);

  EXPECT_EQ(clone.try_send(4), TrySend::sent);
  auto parked = start_parked(rt, rx.recv());  // takes 4 at once
  EXPECT_EQ(wait(std::move(parked)), 4);
  auto ended = start_parked(rt, rx.recv());
  clone = MpscSender<int>();
  EXPECT_EQ(wait(std::move(ended)), std::nullopt);
  EXPECT_EQ(run(rt, rx.recv()), std::nullopt);
}

TEST_F(RuntimeTest, MpscFullQueueAndDroppedReceiver) {
  auto [tx, rx] = mpsc<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::sent);
  EXPECT_EQ(tx.try_send(2), TrySend::sent);
  EXPECT_EQ(tx.try_send(3), TrySend::full);

  // A parked send completes once the receiver makes room...
  auto third = start_parked(rt, tx.send(3));
  EXPECT_EQ(third.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(run(rt, rx.recv()), 1);
  EXPECT_TRUE(wait(std::move(third)));

  // ...and fails when the receiver goes away instead.
  auto fourth = start_parked(rt, tx.send(4));
  rx = MpscReceiver<int>();
  EXPECT_FALSE(wait(std::move(fourth)));
  EXPECT_EQ(tx.try_send(5), TrySend::closed);
}

TEST_F(RuntimeTest, CancelledWaitsLoseNoValue) {
  // A receive given up by with_timeout leaves the next value for the next recv.
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_EQ(run(rt, with_timeout(rx.recv(), 10ms)).error(), "timed out after 10 ms");
    EXPECT_TRUE(tx.send(9));
    EXPECT_EQ(run(rt, rx.recv()), 9);
  }
  {
    auto [tx, rx] = mpsc<int>(1);
    EXPECT_EQ(run(rt, with_timeout(rx.recv(), 10ms)).error(), "timed out after 10 ms");
    EXPECT_EQ(tx.try_send(5), TrySend::sent);
    EXPECT_EQ(run(rt, rx.recv()), 5);

    // A send given up on a full queue is not delivered later.
    EXPECT_EQ(tx.try_send(6), TrySend::sent);
    EXPECT_FALSE(run(rt, with_timeout(tx.send(7), 10ms)).has_value());
    tx.close();
    EXPECT_EQ(run(rt, rx.recv()), 6);
    EXPECT_EQ(run(rt, rx.recv()), std::nullopt);
  }
}

// A value sent just as a timed-out receive gives up goes to exactly one
// receive: the one that timed out, or the next. Swept around the deadline so
// that some rounds land between the deadline firing and the wait reacting.
TEST_F(RuntimeTest, AValueSentAtTheDeadlineGoesToExactlyOneReceive) {
  auto [tx, rx] = mpsc<int>(8);
  for (int round = 0; round < 300; ++round) {
    const auto offset = std::chrono::microseconds((round % 11) * 20 - 100);
    auto first = rt.spawn_future(with_timeout(rx.recv(), 1ms));
    std::this_thread::sleep_for(1ms + offset);
    ASSERT_EQ(tx.try_send(round), TrySend::sent);
    auto got = wait(std::move(first));
    if (!got) got = run(rt, with_timeout(rx.recv(), 500ms));
    ASSERT_TRUE(got) << "round " << round << " lost its value";
    ASSERT_EQ(*got, round);
  }
  for (int round = 0; round < 300; ++round) {
    auto [once_tx, once_rx] = oneshot<int>();
    const auto offset = std::chrono::microseconds((round % 11) * 20 - 100);
    auto first = rt.spawn_future(with_timeout(once_rx.recv(), 1ms));
    std::this_thread::sleep_for(1ms + offset);
    ASSERT_TRUE(once_tx.send(round));
    auto got = wait(std::move(first));
    if (!got) got = run(rt, with_timeout(once_rx.recv(), 500ms));
    ASSERT_TRUE(got) << "one-shot round " << round << " lost its value";
    ASSERT_EQ(*got, round);
  }
}

}  // namespace
}  // namespace zelvo::platform::runtime
