/*
 * Lets a plain test thread hand a coroutine to a Runtime and block for its outcome, with kHang as
 * the limit: run() spawns the task and gives its future to wait().
 */
#pragma once

#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <utility>

namespace zelvo::platform::runtime::testing {

// Generous: only reached when something hangs, so a broken test fails instead
// of blocking the suite.
inline constexpr auto kHang = std::chrono::seconds(10);

template <class T>
T wait(std::future<T> future) {
  // An exception from the task itself comes out of get() instead.
  if (future.wait_for(kHang) != std::future_status::ready) throw std::runtime_error("task did not finish");
  return future.get();
}

template <class T>
T run(Runtime& runtime, asio::awaitable<T> task) {
  return wait(runtime.spawn_future(std::move(task)));
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { rt.start(); }
  Runtime rt{{.worker_threads = 4, .blocking_threads = 4}};
};

using Clock = std::chrono::steady_clock;

// Cuts off fractions: 30.9 ms counts as 30.
inline long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace zelvo::platform::runtime::testing
