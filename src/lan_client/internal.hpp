#pragma once

// Helpers shared by this module's sources; not for other modules.

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "lan_client/limits.hpp"
#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"

namespace zelvo::lan_client::internal {

using Json = nlohmann::json;

// A limit in whole milliseconds, as the texts print it.
inline long long ms(Duration limit) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
}

// Parses a received plaintext as one JSON value nested no deeper than
// platform::json::kMaxNesting; the failure is the parser's message.
Result<Json> parse_json(ByteView text);

// Runs `body` on a strand of its own and resumes the caller with its result, so
// the sockets and timers of one call are never touched from two threads at once.
template <class T>
asio::awaitable<T> on_own_strand(asio::awaitable<T> body) {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(executor), std::move(body), asio::use_awaitable);
}

}  // namespace zelvo::lan_client::internal
