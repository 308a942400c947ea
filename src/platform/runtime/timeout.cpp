/*
 * Formats the time-out text and gives coroutines a timer wait and a cancellation check.
 */
#include "platform/runtime/timeout.hpp"

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>

#include <system_error>

namespace zelvo::platform::runtime {

std::string timeout_message(Duration limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return "timed out after " + std::to_string(ms) + " ms";
}

asio::awaitable<void> sleep_for(Duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // use_awaitable turns a timer error into a thrown std::system_error, so a cancelled sleep never
  // returns normally.
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> throw_if_cancellation_requested() {
  auto state = co_await asio::this_coro::cancellation_state;
  // A cancellation of whatever type counts, not just a terminal one.
  if (state.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }
}

}  // namespace zelvo::platform::runtime
