#pragma once

// The TCP side of the lane as both ends speak it: every message is a 16-bit
// little-endian length and that many bytes of one LAN frame. Used by this
// module's sources and by the simulated controller; it pulls in Asio, so keep it
// out of widely included headers.

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "lan_client/limits.hpp"
#include "platform/common/bytes.hpp"

namespace zelvo::lan_client::wire {

using asio::ip::tcp;

inline constexpr std::size_t kMaxMessageBody = 0xFFFF;

struct Received {
  std::error_code error;
  Bytes body;
};

// Resolves `host` (an address literal needs no resolver) and connects to each of
// its addresses in turn until one answers.
asio::awaitable<std::error_code> connect(tcp::socket& socket, std::string_view host, std::uint16_t port);

// Writes the length and the body in full. The body must fit the length prefix.
asio::awaitable<std::error_code> write_message(tcp::socket& socket, ByteView body);

// Reads exactly one message (length, then that many bytes; none for length 0).
asio::awaitable<Received> read_message(tcp::socket& socket);

// The system's description of an I/O failure.
std::string io_error_text(const std::error_code& error);

// Runs `op` against a deadline on the calling coroutine's executor: its value,
// or nothing when the limit came first. The losing side is cancelled and waited
// for before this returns, so `op` may use objects of the caller's frame. Run it
// on a strand (every entry point of this module does) so the two sides never
// touch shared objects from two threads.
template <class T>
asio::awaitable<std::optional<T>> within(Duration limit, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::optional<T>(std::move(std::get<0>(outcome)));
  co_return std::nullopt;
}

}  // namespace zelvo::lan_client::wire
