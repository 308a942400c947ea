#include "platform/runtime/timeout.hpp"

#include <asio/steady_timer.hpp>

namespace zelvo::platform::runtime {

std::string timeout_message(Duration limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return "timed out after " + std::to_string(ms) + " ms";
}

asio::awaitable<void> sleep_for(Duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace zelvo::platform::runtime
