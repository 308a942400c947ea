/*
 * Checks the coroutine runtime from an ordinary test thread: a coroutine goes in through spawn()
 * or spawn_future(), and in the second case its value or exception comes back through a
 * std::future that wait() watches for at most kHang. Tests on the shared fixture get a runtime
 * that is already started, while those about thread counts or lifecycle build their own. Order
 * matters there: work may be spawned before start(), stop() ends what is still parked, and a
 * stopped runtime cannot start again.
 */
#include "platform/runtime/runtime.hpp"

#include "platform/runtime/async_mutex.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/timeout.hpp"
#include "runtime_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace zelvo::platform::runtime {
namespace {

using namespace std::chrono_literals;
using testing::RuntimeTest;
using testing::run;
using testing::wait;
using ::testing::HasSubstr;

TEST_F(RuntimeTest, SpawnFutureHandsBackValueOrException) {
  EXPECT_EQ(run(rt, []() -> asio::awaitable<int> { co_return 42; }()), 42);

  // The closure is a temporary that is gone when the coroutine resumes after its sleep. That is
  // fine only because it captures nothing.
  auto failing = rt.spawn_future([]() -> asio::awaitable<int> {
    co_await sleep_for(1ms);  // throw after a resumption, not inline
    throw std::runtime_error("no reply");
  }());
  // wait() throws a std::runtime_error of its own when a task hangs, so the message has to be
  // matched as well as the type.
  EXPECT_THAT([&] { wait(std::move(failing)); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("no reply")));
}

TEST(RuntimeBlocking, JobRunsOnPoolAndCoroutineResumesOnWorker) {
  // One worker only: a job that ran on it would block the coroutine that
  // releases the job, and the job would see a timeout instead of the gate.
  Runtime rt({.worker_threads = 1, .blocking_threads = 2});
  rt.start();
  std::promise<void> gate;
  auto opened = gate.get_future();

  // The defaults are the failing answers, equal thread ids included, so the checks pass only if
  // the job and the coroutine really filled the fields in.
  struct Seen {
    bool job_on_worker = true;
    bool gate_opened = false;
    bool resumed_on_worker = false;
    std::thread::id job_thread, resumed_thread;
  };
  // Coroutine lambdas live in named variables: a frame refers to its closure.
  auto observe = [&]() -> asio::awaitable<Seen> {
    Seen s;
    // The job writes into s, which lives in the coroutine's frame. The coroutine is suspended
    // until the job returns, so the reference stays valid and the two do not touch s at the same
    // time.
    s.gate_opened = co_await rt.spawn_blocking([&] {
      s.job_on_worker = rt.on_worker_thread();
      s.job_thread = std::this_thread::get_id();
      return opened.wait_for(testing::kHang) == std::future_status::ready;
    });
    s.resumed_on_worker = rt.on_worker_thread();
    s.resumed_thread = std::this_thread::get_id();
    co_return s;
  };
  auto open_gate = [&]() -> asio::awaitable<void> {
    gate.set_value();
    co_return;
  };
  // The observer is queued ahead of the opener: with the gate already open, gate_opened would be
  // true even for a job that ran on the worker.
  auto seen = rt.spawn_future(observe());
  rt.spawn(open_gate());

  Seen s = wait(std::move(seen));
  EXPECT_TRUE(s.gate_opened);
  EXPECT_FALSE(s.job_on_worker);
  EXPECT_TRUE(s.resumed_on_worker);
  EXPECT_NE(s.job_thread, s.resumed_thread);
}

TEST_F(RuntimeTest, BlockingJobExceptionReachesCoroutineAndVoidJobsWork) {
  // This closure does capture, yet it may be a temporary: it lives until the full expression ends,
  // and run() blocks inside that expression.
  auto outcome = run(rt, [&]() -> asio::awaitable<std::string> {
    int ran = 0;
    co_await rt.spawn_blocking([&] { ++ran; });
    try {
      co_await rt.spawn_blocking([]() -> int { throw std::runtime_error("port busy"); });
    } catch (const std::runtime_error& e) {
      co_return std::to_string(ran) + " " + e.what();
    }
    co_return "no exception";
  }());
  // The 1 is the void job's increment, seen by the coroutine after its await; the rest is the text
  // of the second job's exception.
  EXPECT_EQ(outcome, "1 port busy");
}

// Sends fd 2 to a temporary file for the duration of a test.
class StderrCapture {
 public:
  StderrCapture() {
    // Text still buffered belongs to the real stderr, so it must leave before fd 2 changes. The
    // redirection covers the whole process, which is how output from worker threads is caught.
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = ::dup(2);
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() {
    // Flushes while fd 2 still points at the file; afterwards the same text would land on the
    // restored stderr.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::fclose(file_);
  }

  // Everything written so far, once `needle` shows up (or after kHang).
  std::string wait_for(const std::string& needle) {
    auto deadline = testing::Clock::now() + testing::kHang;
    for (;;) {
      std::string text = contents();
      // Running out of time is not an error here: the caller gets what there is, and its
      // comparison shows the difference.
      if (text.find(needle) != std::string::npos || testing::Clock::now() > deadline) return text;
      std::this_thread::sleep_for(2ms);
    }
  }

 private:
  std::string contents() {
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    // pread() takes its own offset because fd 2 is a duplicate of this descriptor and shares its
    // file position; moving that position would change where the next write lands. With 5000 bytes
    // the reads give 4096, then 904, then 0, which ends the loop, as an error (-1) does.
    for (ssize_t n; (n = ::pread(::fileno(file_), buffer, sizeof buffer, offset)) > 0; offset += n) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

  std::FILE* file_ = nullptr;
  // Duplicate of the original fd 2, kept so that the destructor can put it back.
  int saved_ = -1;
};

TEST_F(RuntimeTest, EscapingExceptionsAreReportedOnOneLineAndWorkersCarryOn) {
  struct Case {
    const char* name;
    std::function<void()> launch;
    std::string expected_line;
  };
  // The first message contains a line break that must come out as a space, keeping one report on
  // one line. In the second case the co_return is not reached, but it makes the lambda a
  // coroutine; without it the 7 would be thrown at the call, before spawn(). The third throws from
  // a plain posted handler, so its report starts differently.
  std::vector<Case> cases = {
      {"detached task",
       [&] {
         rt.spawn([]() -> asio::awaitable<void> {
           co_await sleep_for(1ms);
           throw std::runtime_error("lost link\nto device");
         }());
       },
       "[runtime] detached task failed: lost link to device\n"},
      {"non-standard exception",
       [&] { rt.spawn([]() -> asio::awaitable<void> { throw 7; co_return; }()); },
       "[runtime] detached task failed: unknown exception\n"},
      {"plain handler", [&] { asio::post(rt.executor(), [] { throw std::logic_error("bad handler"); }); },
       "[runtime] handler failed: bad handler\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    {
      // Scoped so that the real stderr is back before the result is checked.
      StderrCapture capture;
      c.launch();
      text = capture.wait_for(c.expected_line);
    }
    // Compares the whole capture, so extra text caught along with the expected line fails too.
    EXPECT_EQ(text, c.expected_line);
  }
  // Every worker is still serving tasks.
  std::vector<std::future<int>> after;
  // The index is passed as a parameter, which is copied into the coroutine's frame; a capture
  // would die with the temporary closure at the end of the statement.
  for (int i = 0; i < 16; ++i) after.push_back(rt.spawn_future([](int v) -> asio::awaitable<int> { co_return v; }(i)));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(wait(std::move(after[i])), i);
}

TEST(RuntimeLifecycle, StopDestroysPendingTasksAndLaterSpawnsAreDropped) {
  // Declared before rt and so destroyed after it: a frame released as late as the runtime's
  // destructor can still set the flag. Atomic because that may happen on another thread.
  std::atomic<bool> frame_destroyed = false;
  struct OnDestroy {
    std::atomic<bool>* flag;
    ~OnDestroy() { *flag = true; }
  };

  Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  // Spawned before start(): waits for it.
  auto early = rt.spawn_future([]() -> asio::awaitable<int> { co_return 1; }());
  rt.start();
  // A second start() must do no harm.
  rt.start();
  EXPECT_EQ(wait(std::move(early)), 1);

  auto park = [&]() -> asio::awaitable<void> {
    // Lives in the frame across the one-hour sleep, so within this test its destructor runs only
    // if the frame is ended early.
    OnDestroy guard{&frame_destroyed};
    co_await sleep_for(1h);
  };
  auto parked = rt.spawn_future(park());
  // Let it reach its timer.
  EXPECT_EQ(run(rt, []() -> asio::awaitable<int> {
              co_await sleep_for(5ms);
              co_return 2;
            }()),
            2);

  rt.stop();
  EXPECT_TRUE(frame_destroyed) << "stop() must release parked frames while their objects still exist";
  // The task ended without a value or an exception of its own, so the future reports an abandoned
  // promise.
  EXPECT_THROW(wait(std::move(parked)), std::future_error);

  auto late = rt.spawn_future([]() -> asio::awaitable<int> { co_return 3; }());
  // The future of a dropped task has to be ready at once. This is an ASSERT because get() below
  // would block for ever on one that never becomes ready.
  ASSERT_EQ(late.wait_for(0s), std::future_status::ready);
  EXPECT_THROW(late.get(), std::future_error);

  // Stopping twice is allowed, but starting after a stop is refused.
  rt.stop();
  EXPECT_THROW(rt.start(), std::logic_error);
}

// Tasks that wait on a channel or lock only they can reach: nothing but stop()
// can end them, and until it does they keep everything they hold alive.
asio::awaitable<void> park_on_own_receive(std::shared_ptr<int> held) {
  auto [tx, rx] = mpsc<int>(1);
  (void)co_await rx.recv();
  (void)held;
}

asio::awaitable<void> park_on_own_send(std::shared_ptr<int> held) {
  // The capacity is 1, so try_send(1) takes the only slot and send(2) has to wait; nothing reads
  // from rx.
  auto [tx, rx] = mpsc<int>(1);
  (void)tx.try_send(1);
  (void)co_await tx.send(2);
  (void)held;
}

asio::awaitable<void> park_on_own_oneshot(std::shared_ptr<int> held) {
  auto [tx, rx] = oneshot<int>();
  (void)co_await rx.recv();
  (void)held;
}

asio::awaitable<void> park_on_own_lock(std::shared_ptr<int> held) {
  AsyncMutex mutex;
  auto first = co_await mutex.lock();
  // Waits for first, which is released only when this same frame ends.
  auto second = co_await mutex.lock();
  (void)held;
}

asio::awaitable<void> park_under_time_limit(std::shared_ptr<int> held) {
  // The hour cannot pass during the test, so stop() meets a pending receive and a pending time
  // limit together.
  auto [tx, rx] = mpsc<int>(1);
  (void)co_await with_timeout(rx.recv(), 1h);
  (void)held;
}

asio::awaitable<void> park_under_own_limit(std::shared_ptr<int> held) {
  auto [tx, rx] = mpsc<int>(1);
  (void)co_await rx.recv_for(1h);
  (void)held;
}

TEST(RuntimeLifecycle, StopEndsTasksParkedOnTheRuntimesOwnChannelsAndLocks) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(std::shared_ptr<int>)> park;
  };
  const Case cases[] = {{"receive on an empty channel", park_on_own_receive},
                        {"send on a full channel", park_on_own_send},
                        {"one-shot receive", park_on_own_oneshot},
                        {"lock it holds itself", park_on_own_lock},
                        {"receive under a time limit", park_under_time_limit},
                        {"receive with its own limit", park_under_own_limit}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh runtime, since stop() is final.
    Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    rt.start();
    auto held = std::make_shared<int>(1);
    // Once held is moved into the coroutine, its frame has the only strong reference, so an
    // expired watch proves that the frame is gone.
    std::weak_ptr<int> watch = held;
    auto parked = rt.spawn_future(c.park(std::move(held)));
    // The 20 ms give the task time to park and also catch one that finished or failed early, whose
    // future would be ready.
    EXPECT_EQ(parked.wait_for(20ms), std::future_status::timeout) << "the task must be parked";
    rt.stop();
    EXPECT_TRUE(watch.expired()) << "stop() must end the parked task and release what it holds";
    EXPECT_THROW(wait(std::move(parked)), std::future_error);
  }
}

TEST(RuntimeLifecycle, StopRequestedFromATaskDoesNotDeadlock) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  rt.start();
  std::promise<bool> asked;
  auto answer = asked.get_future();
  auto stop_from_inside = [&]() -> asio::awaitable<void> {
    rt.stop();
    // Reached only if stop() returns to the worker that called it instead of waiting for that same
    // thread to end.
    asked.set_value(rt.on_worker_thread());
    co_return;
  };
  rt.spawn(stop_from_inside());
  EXPECT_TRUE(wait(std::move(answer)));
  rt.stop();  // joins the workers that were asked to stop
}

}  // namespace
}  // namespace zelvo::platform::runtime
