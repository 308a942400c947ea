#include "platform/runtime/async_mutex.hpp"

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/timeout.hpp"
#include "runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace zelvo::platform::runtime {
namespace {

using namespace std::chrono_literals;
using testing::RuntimeTest;
using testing::run;
using testing::wait;

TEST_F(RuntimeTest, MutexSerialisesCriticalSectionsAcrossThreads) {
  AsyncMutex mutex;
  std::atomic<bool> inside = false;
  std::atomic<int> overlaps = 0;
  long counter = 0;  // deliberately unsynchronised: only the mutex protects it
  constexpr int kTasks = 8, kRounds = 200;

  auto task = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto guard = co_await mutex.lock();
      if (inside.exchange(true)) ++overlaps;
      long seen = counter;
      // Suspend inside the section: the next step may run on another worker.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      counter = seen + 1;
      inside = false;
    }
  };
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < kTasks; ++t) tasks.push_back(rt.spawn_future(task()));
  for (auto& t : tasks) wait(std::move(t));
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(counter, kTasks * kRounds);
}

TEST_F(RuntimeTest, MutexGrantsInArrivalOrderWithoutBarging) {
  AsyncMutex mutex;
  // Coroutines started on one strand run to their first suspension one after
  // another, so they queue on the mutex in the order they were spawned.
  auto strand = asio::make_strand(rt.executor());
  std::vector<int> order;  // appended under the mutex
  constexpr int kWaiters = 10;

  auto all_done = run(rt, [&]() -> asio::awaitable<bool> {
    auto held = co_await mutex.lock();
    std::vector<std::future<void>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.push_back(asio::co_spawn(strand, [&, i]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        order.push_back(i);
      }, asio::use_future));
    }
    // Runs on the strand after every waiter has parked.
    co_await asio::post(strand, asio::use_awaitable);

    // Release and compete again at once, before the first waiter has resumed:
    // this coroutine must queue behind every parked waiter, not slip into the gap.
    held.unlock();
    {
      auto again = co_await mutex.lock();
      order.push_back(kWaiters);
    }
    bool all_done = true;
    for (auto& w : waiters) {
      all_done &= co_await rt.spawn_blocking(
          [&w] { return w.wait_for(testing::kHang) == std::future_status::ready; });
    }
    co_return all_done;
  }());
  ASSERT_TRUE(all_done);

  std::vector<int> expected;
  for (int i = 0; i <= kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

// Takes the lock, then blocks past any short deadline. A free function: an
// abandoned operation outlives the caller's frame, so it must not capture it.
asio::awaitable<AsyncMutex::Guard> lock_then_overrun(AsyncMutex& mutex, Runtime& rt, std::promise<void>& done) {
  auto guard = co_await mutex.lock();
  co_await rt.spawn_blocking([] { std::this_thread::sleep_for(60ms); });
  done.set_value();
  co_return guard;
}

asio::awaitable<void> lock_and_report(AsyncMutex& mutex, std::shared_ptr<std::promise<std::string>> saw) {
  try {
    auto guard = co_await mutex.lock();
    saw->set_value("acquired");
  } catch (const std::system_error& e) {
    saw->set_value(e.code() == asio::error::operation_aborted ? "cancelled" : e.what());
  }
}

TEST_F(RuntimeTest, AbandonedWaitersDoNotWedgeTheMutex) {
  AsyncMutex mutex;
  auto later_lock_succeeds = [&]() -> asio::awaitable<bool> {
    auto got = co_await with_timeout(mutex.lock(), 2s);
    co_return got.has_value();
  };

  // A waiter still queued when its deadline passes leaves the queue at once: it
  // sees the cancellation instead of being handed the lock later.
  auto waiter_saw = std::make_shared<std::promise<std::string>>();
  auto saw = waiter_saw->get_future();
  auto queued_waiter_gave_up = run(rt, [&]() -> asio::awaitable<std::string> {
    auto held = co_await mutex.lock();
    auto attempt = co_await with_timeout(lock_and_report(mutex, waiter_saw), 20ms);
    co_return attempt ? std::string("acquired while held") : attempt.error();
  }());
  EXPECT_EQ(queued_waiter_gave_up, "timed out after 20 ms");
  EXPECT_EQ(wait(std::move(saw)), "cancelled");
  EXPECT_TRUE(run(rt, later_lock_succeeds()));

  // An operation that got the lock and then overran its deadline still owns
  // it; its late result (the guard) is destroyed, which releases the lock.
  std::promise<void> overran;
  auto overran_done = overran.get_future();
  auto holder_timed_out = run(rt, [&]() -> asio::awaitable<bool> {
    auto got = co_await with_timeout(lock_then_overrun(mutex, rt, overran), 10ms);
    co_return !got.has_value();
  }());
  EXPECT_TRUE(holder_timed_out);
  wait(std::move(overran_done));
  EXPECT_TRUE(run(rt, later_lock_succeeds()));
}

}  // namespace
}  // namespace zelvo::platform::runtime
