/*
 * Checks both ways a time limit can end. An operation that finishes first has its value wrapped in
 * a Result, or its exception passed on; one that is too slow gives a Result holding the text of
 * timeout_message(). The slow operations are of two kinds, those that ignore cancellation and are
 * left running and one that notices it, and each reports its own end through a shared promise,
 * separately from what the caller receives.
 */
#include "platform/runtime/timeout.hpp"

#include "platform/runtime/runtime.hpp"
#include "runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace zelvo::platform::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Clock;
using testing::ms_since;
using testing::RuntimeTest;
using testing::run;
using testing::wait;

TEST(TimeoutMessage, SaysItTimedOutInMilliseconds) {
  EXPECT_EQ(timeout_message(15s), "timed out after 15000 ms");
  EXPECT_EQ(timeout_message(250ms), "timed out after 250 ms");
  // Fractions of a millisecond are cut off, not rounded: 1.5 ms becomes 1.
  EXPECT_EQ(timeout_message(1500us), "timed out after 1 ms");
}

TEST_F(RuntimeTest, OperationFinishingInTimePassesThrough) {
  auto value = run(rt, with_timeout([]() -> asio::awaitable<std::string> {
                     co_await sleep_for(1ms);
                     co_return "reply";
                   }(), 5s));
  EXPECT_EQ(value, Result<std::string>("reply"));

  auto done = run(rt, with_timeout([]() -> asio::awaitable<void> { co_return; }(), 5s));
  EXPECT_TRUE(done.has_value());

  // An exception is not turned into an error Result; it travels through with_timeout() to the
  // future.
  auto failing = rt.spawn_future(with_timeout([]() -> asio::awaitable<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("refused");
  }(), 5s));
  EXPECT_THROW(wait(std::move(failing)), std::runtime_error);
}

// Operations that ignore cancellation. Free functions taking what they use by
// value: an abandoned operation outlives its caller.
asio::awaitable<std::shared_ptr<int>> blocking_job(Runtime& rt, std::shared_ptr<std::promise<void>> finished) {
  // The 250 ms lie well beyond both the 30 ms limit and the 200 ms bound checked below, so waiting
  // for the job would show.
  auto result = co_await rt.spawn_blocking([] {
    std::this_thread::sleep_for(250ms);
    return std::make_shared<int>(1);
  });
  finished->set_value();
  co_return result;
}

asio::awaitable<std::shared_ptr<int>> hog_worker(Runtime&, std::shared_ptr<std::promise<void>> finished) {
  co_await sleep_for(1ms);
  std::this_thread::sleep_for(250ms);  // misbehaves: blocks a runtime thread
  finished->set_value();
  co_return std::make_shared<int>(2);
}

TEST_F(RuntimeTest, DeadlineAbandonsOperationThatIgnoresCancellation) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<std::shared_ptr<int>>(Runtime&, std::shared_ptr<std::promise<void>>)> op;
  };
  const Case cases[] = {{"awaits a blocking job", blocking_job}, {"blocks its worker thread", hog_worker}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared, because the operation sets it long after run() has returned.
    auto finished = std::make_shared<std::promise<void>>();
    auto op_finished = finished->get_future();

    auto start = Clock::now();
    auto result = run(rt, with_timeout(c.op(rt, finished), 30ms));
    auto waited = ms_since(start);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "timed out after 30 ms");
    EXPECT_GE(waited, 30);
    EXPECT_LT(waited, 200) << "the caller must not wait for the operation";
    // Asked without waiting: at about 30 ms the operation must still be busy with its 250 ms.
    EXPECT_EQ(op_finished.wait_for(0s), std::future_status::timeout) << "resumed only after the operation";

    // The operation still runs to its end; its result is dropped without harm.
    wait(std::move(op_finished));
  }
  // The runtime is unharmed.
  EXPECT_EQ(run(rt, with_timeout([]() -> asio::awaitable<int> { co_return 5; }(), 1s)), Result<int>(5));
}

asio::awaitable<void> wait_long(std::shared_ptr<std::promise<std::error_code>> ended) {
  try {
    co_await sleep_for(1h);
    // An empty code stands for a sleep that ran its full length, so it cannot be mistaken for a
    // cancellation.
    ended->set_value({});
  } catch (const std::system_error& e) {
    ended->set_value(e.code());
  }
}

TEST_F(RuntimeTest, DeadlineCancelsOperationThatListens) {
  auto ended = std::make_shared<std::promise<std::error_code>>();
  auto how = ended->get_future();
  auto result = run(rt, with_timeout(wait_long(ended), 10ms));
  EXPECT_EQ(result.error(), "timed out after 10 ms");
  // The code comes from inside the operation, which shows that the deadline cancelled its sleep
  // and did not merely stop waiting for it.
  EXPECT_EQ(wait(std::move(how)), asio::error::operation_aborted);
}

}  // namespace
}  // namespace zelvo::platform::runtime
