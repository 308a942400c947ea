/*
 * Carries length-prefixed messages over a TCP socket. After connect, a caller alternates
 * write_message and read_message as its exchange requires; failures come back as error codes
 * through kTuple rather than as exceptions. No state is kept between calls, so message boundaries
 * hold only while every read and write on the socket is completed in full.
 */
#include "lan_client/wire.hpp"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <array>

namespace zelvo::lan_client::wire {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<std::error_code> connect(tcp::socket& socket, std::string_view host, std::uint16_t port) {
  std::error_code parse_error;
  const auto address = asio::ip::make_address(std::string(host), parse_error);
  // A literal address connects directly; anything that does not parse as one is resolved as a
  // name.
  if (!parse_error) {
    auto [error] = co_await socket.async_connect(tcp::endpoint(address, port), kTuple);
    co_return error;
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [resolve_error, results] = co_await resolver.async_resolve(std::string(host), std::to_string(port), kTuple);
  if (resolve_error) co_return resolve_error;
  auto [error, endpoint] = co_await asio::async_connect(socket, results, kTuple);
  (void)endpoint;
  co_return error;
}

asio::awaitable<std::error_code> write_message(tcp::socket& socket, ByteView body) {
  // Low byte first: a body of 300 bytes (0x012C) is announced as 2C 01.
  const std::array<std::uint8_t, 2> length = {static_cast<std::uint8_t>(body.size() & 0xFF),
                                              static_cast<std::uint8_t>(body.size() >> 8 & 0xFF)};
  // The buffers only point at `length` and the caller's bytes, so the body must stay alive until
  // the write completes.
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(length), asio::buffer(body.data(), body.size())};
  auto [error, written] = co_await asio::async_write(socket, buffers, kTuple);
  (void)written;
  co_return error;
}

asio::awaitable<Received> read_message(tcp::socket& socket) {
  std::array<std::uint8_t, 2> length{};
  auto [length_error, n] = co_await asio::async_read(socket, asio::buffer(length), kTuple);
  (void)n;
  if (length_error) co_return Received{length_error, {}};
  Received received;
  received.body.resize(std::size_t{length[0]} | std::size_t{length[1]} << 8);
  // Length 0 is a complete, empty message, not an error.
  if (received.body.empty()) co_return received;
  auto [body_error, m] = co_await asio::async_read(socket, asio::buffer(received.body), kTuple);
  (void)m;
  // After a failed read the body still has its announced size, so check `error` before using it.
  received.error = body_error;
  co_return received;
}

std::string io_error_text(const std::error_code& error) { return error.message(); }

}  // namespace zelvo::lan_client::wire
