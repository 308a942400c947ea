/*
 * Words the two time-out errors and polls an output queue until it is empty or a deadline passes,
 * reaching the queue only through a callback.
 */
#include "platform/serial/port.hpp"

#include <algorithm>
#include <thread>

namespace zelvo::platform::serial {

std::string write_timeout_message(std::chrono::milliseconds limit, std::size_t left, std::size_t total) {
  return "write timed out after " + std::to_string(limit.count()) + " ms with " + std::to_string(left) + " of " +
         std::to_string(total) + " bytes unsent (the device is not reading)";
}

std::string drain_timeout_message(std::chrono::milliseconds limit, std::size_t queued) {
  return "flush timed out after " + std::to_string(limit.count()) + " ms with " + std::to_string(queued) +
         " bytes still queued (the device is not reading)";
}

Status wait_until_drained(const std::function<Result<std::size_t>()>& queued, std::chrono::milliseconds limit,
                          std::chrono::milliseconds poll) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Asked before the clock is read, so an already empty queue succeeds even with a limit of 0.
    auto left = queued();
    if (!left) return fail(left.error());
    if (*left == 0) return {};
    const auto now = Clock::now();
    if (now >= deadline) return fail(drain_timeout_message(limit, *left));
    // Sleeps no further than the deadline: with a poll of 10 ms and 3 ms left it sleeps 3 ms, then
    // asks again.
    std::this_thread::sleep_for(std::min<Clock::duration>(poll, deadline - now));
  }
}

}  // namespace zelvo::platform::serial
