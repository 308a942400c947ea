#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/oneshot.hpp"

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/timeout.hpp"
#include "runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <functional>
#include <future>
#include <map>
#include <memory>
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

// One channel's ends behind a common face, for the cases both kinds share.
struct Ends {
  std::function<asio::awaitable<Result<std::optional<int>>>(Duration)> recv_for;
  std::function<bool(int)> send;
};

Ends mpsc_ends() {
  auto channel = std::make_shared<Channel<int>>(mpsc<int>(8));
  return {[channel](Duration limit) { return channel->receiver.recv_for(limit); },
          [channel](int v) { return channel->sender.try_send(v) == TrySend::sent; }};
}

Ends oneshot_ends() {
  auto channel = std::make_shared<OneShot<int>>(oneshot<int>());
  return {[channel](Duration limit) { return channel->receiver.recv_for(limit); },
          [channel](int v) { return channel->sender.send(v); }};
}

// Runs what is ready on `io` now (it stops itself whenever it runs out of work).
void give_a_turn(asio::io_context& io) {
  io.restart();
  io.poll();
}

// The receiving task is starved: its io_context runs only when the test lets
// it, so the deadline passing, the send and the task's next turn come in the
// order each case names. A value meeting the deadline goes to the timed-out
// receive or stays for the next one, never neither, however late the task runs.
TEST(ChannelDeadline, AValueMeetingTheDeadlineIsDeliveredOrKept) {
  enum class Order { sent_before_the_task_ran, deadline_seen_before_the_send };
  struct Kind {
    const char* name;
    Ends (*make)();
    Result<std::optional<int>> after_delivery;  // what the next receive then sees
  };
  const Kind kinds[] = {{"mpsc", mpsc_ends, fail("timed out after 0 ms")},
                        {"one-shot", oneshot_ends, std::nullopt}};
  const Order orders[] = {Order::sent_before_the_task_ran, Order::deadline_seen_before_the_send};
  for (const auto& kind : kinds) {
    for (const auto order : orders) {
      SCOPED_TRACE(std::string(kind.name) + (order == Order::sent_before_the_task_ran ? ", sent first" : ", deadline first"));
      asio::io_context io;
      auto ends = kind.make();
      // Long enough that parking never outlasts it, even under a sanitizer.
      auto first = asio::co_spawn(io, ends.recv_for(100ms), asio::use_future);
      give_a_turn(io);
      ASSERT_EQ(first.wait_for(0s), std::future_status::timeout) << "parked";
      std::this_thread::sleep_for(110ms);  // the deadline passes while the task gets no turn

      if (order == Order::deadline_seen_before_the_send) give_a_turn(io);
      ASSERT_TRUE(ends.send(7));
      give_a_turn(io);
      ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
      auto got = first.get();
      auto next = asio::co_spawn(io, ends.recv_for(0ms), asio::use_future);
      io.restart();
      io.run();
      auto later = next.get();

      if (order == Order::sent_before_the_task_ran) {
        EXPECT_EQ(got, Result<std::optional<int>>(7)) << "granted before its deadline was handled";
        EXPECT_EQ(later, kind.after_delivery) << "delivered once";
      } else {
        EXPECT_EQ(got, Result<std::optional<int>>(fail("timed out after 100 ms")));
        EXPECT_EQ(later, Result<std::optional<int>>(7)) << "kept for the next receive";
      }
    }
  }
}

TEST_F(RuntimeTest, RecvForEndsWithTheStreamAndLeavesNoTimerBehind) {
  auto [tx, rx] = mpsc<int>(1);
  auto waiting = start_parked(rt, rx.recv_for(1h));
  tx.close();
  EXPECT_EQ(wait(std::move(waiting)), Result<std::optional<int>>(std::nullopt));

  auto [once_tx, once_rx] = oneshot<int>();
  auto parked = start_parked(rt, once_rx.recv_for(1h));
  once_tx = OneShotSender<int>();
  EXPECT_EQ(wait(std::move(parked)), Result<std::optional<int>>(std::nullopt));
}

// The same under the runtime's threads: a value sent around the deadline goes
// to exactly one receive, the one that timed out or the next. Swept around the
// deadline so that some rounds land between the deadline passing and the
// waiting task's next turn.
TEST_F(RuntimeTest, AValueSentAtTheDeadlineGoesToExactlyOneReceive) {
  const struct {
    const char* name;
    Ends (*make)();
  } kinds[] = {{"mpsc", mpsc_ends}, {"one-shot", oneshot_ends}};
  auto shared = mpsc_ends();  // one mpsc channel across every round
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    for (int round = 0; round < 300; ++round) {
      auto ends = kind.make == mpsc_ends ? shared : kind.make();
      const auto offset = std::chrono::microseconds((round % 11) * 20 - 100);
      auto first = rt.spawn_future(ends.recv_for(1ms));
      std::this_thread::sleep_for(1ms + offset);
      ASSERT_TRUE(ends.send(round));
      auto got = wait(std::move(first));
      if (!got) got = run(rt, ends.recv_for(500ms));
      ASSERT_TRUE(got && *got) << "round " << round << " lost its value";
      ASSERT_EQ(**got, round);
    }
  }
}

}  // namespace
}  // namespace zelvo::platform::runtime
