#include "lib/auth_callback.hpp"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <limits>
#include <string>
#include <variant>

#include "platform/http/messages.hpp"

namespace zelvo::lib::auth_callback {
namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Length: 123\r\n"
    "Connection: close\r\n"
    "\r\n"
    "<html><body><h2>Zelvo sign-in complete.</h2><p>You can close this tab and return to Zelvo Control "
    "Voduro.</p></body></html>";

constexpr std::string_view kWrongStateBody =
    "<html><body><h2>This sign-in link is not the one Zelvo Control Voduro is waiting for.</h2>"
    "<p>Start the sign-in again from the application.</p></body></html>";

const std::string& wrong_state_answer() {
  static const std::string answer = "HTTP/1.1 400 Bad Request\r\n"
                                    "Content-Type: text/html; charset=utf-8\r\n"
                                    "Content-Length: " +
                                    std::to_string(kWrongStateBody.size()) +
                                    "\r\n"
                                    "Connection: close\r\n"
                                    "\r\n" +
                                    std::string(kWrongStateBody);
  return answer;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One name or value of a form-encoded query.
std::string form_decoded(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return platform::http::utf8_lossy(as_bytes(bytes));
}

// The Unicode White_Space characters.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point at `at` of valid UTF-8 text and its length in bytes.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + k]) & 0x3F); };
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xE0) return {(char32_t(lead & 0x1F) << 6) | cont(1), 2};
  if (lead < 0xF0) return {(char32_t(lead & 0x0F) << 12) | (cont(1) << 6) | cont(2), 3};
  return {(char32_t(lead & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
}

template <class T>
using Timed = std::optional<T>;  // nullopt: the deadline came first

// `op`, or nullopt when the deadline passes first (the operation is cancelled).
// Runs on the call's strand, so the operation and the timer never race.
template <class T>
asio::awaitable<Timed<T>> before(std::optional<Clock::time_point> until, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  if (!until) co_return co_await std::move(op);
  asio::steady_timer timer(co_await asio::this_coro::executor, *until);
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

// The page only tells the user something; a client that does not take it
// changes nothing, so write and shutdown failures are ignored.
asio::awaitable<void> answer_and_close(tcp::socket& socket, std::string_view answer) {
  std::error_code ec;
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(answer), kTuple);
  (void)write_error;
  (void)written;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

asio::awaitable<Result<platform::shell::Json>> serve(std::uint16_t port, std::uint64_t timeout_ms,
                                                     std::string expected_state, Limits limits) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec) co_return fail(std::string(kOpenFailedPrefix) + ec.message());
  const auto until = deadline(Clock::now(), timeout_ms, limits);
  // The listener stays open (and the port taken) until the call ends, so a
  // second call on the port fails at once rather than waiting behind this one.

  // Any local process can connect first: a connection that does not bring the
  // redirect in time, or brings anything else, is closed and the next one taken.
  for (;;) {
    auto accepted = co_await before(until, acceptor.async_accept(kTuple));
    if (!accepted) co_return fail(std::string(kTimedOut));
    auto& [accept_error, socket] = *accepted;
    if (accept_error) co_return fail(std::string(kAcceptFailedPrefix) + accept_error.message());

    auto read_until = Clock::now() + limits.request_read;
    if (until && *until < read_until) read_until = *until;
    std::array<char, kReceiveBufferSize> buffer{};
    auto read = co_await before(read_until, socket.async_read_some(asio::buffer(buffer), kTuple));
    if (!read) {
      socket.close(ec);
      if (until && Clock::now() >= *until) co_return fail(std::string(kTimedOut));
      continue;
    }
    auto [read_error, n] = *read;
    const std::size_t received = read_error ? 0 : n;
    auto target = parse_request(std::string_view(buffer.data(), received));
    if (!target || target->path != kCallbackPath) {
      socket.close(ec);
      continue;
    }
    // A callback of another sign-in, or a forged one, must not end this one.
    if (form_parameter(target->query, "state") != expected_state) {
      // A few hundred bytes: the write goes into the socket's buffer at once.
      co_await answer_and_close(socket, wrong_state_answer());
      continue;
    }

    co_await answer_and_close(socket, kAnswer);
    acceptor.close(ec);

    platform::shell::Json result = platform::shell::Json::object();
    result["path"] = std::move(target->path);
    result["query"] = std::move(target->query);
    co_return result;
  }
}

}  // namespace

std::string_view answer_bytes() { return kAnswer; }

std::string_view wrong_state_answer_bytes() { return wrong_state_answer(); }

std::optional<std::string> form_parameter(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto equals = pair.find('=');
    if (form_decoded(pair.substr(0, equals)) != name) continue;
    return equals == std::string_view::npos ? std::string() : form_decoded(pair.substr(equals + 1));
  }
  return std::nullopt;
}

std::optional<Clock::time_point> deadline(Clock::time_point opened, std::uint64_t timeout_ms, const Limits& limits) {
  using std::chrono::duration_cast;
  const auto floor = static_cast<std::uint64_t>(limits.minimum_wait.count());
  const std::uint64_t wait_ms = timeout_ms < floor ? floor : timeout_ms;
  const auto left = Clock::time_point::max() - opened;
  const auto left_ms = static_cast<std::uint64_t>(duration_cast<std::chrono::milliseconds>(left).count());
  if (wait_ms > left_ms) return std::nullopt;
  return opened + duration_cast<Clock::duration>(std::chrono::milliseconds(static_cast<std::int64_t>(wait_ms)));
}

Result<Target> parse_request(std::string_view bytes) {
  // Decoded first, so that every sequence the loops below step over is whole.
  const std::string text = platform::http::utf8_lossy(as_bytes(bytes));
  const std::string_view received = text;
  const auto end_of_line = received.find('\n');
  std::string_view line = received.substr(0, end_of_line);
  if (end_of_line != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  if (!line.starts_with("GET ")) return fail(std::string(kInvalidRequest));

  std::size_t at = 4;
  while (at < line.size()) {
    const auto [c, length] = code_point_at(line, at);
    if (!is_white_space(c)) break;
    at += length;
  }
  const std::size_t start = at;
  while (at < line.size()) {
    const auto [c, length] = code_point_at(line, at);
    if (is_white_space(c)) break;
    at += length;
  }
  if (at == start) return fail(std::string(kInvalidRequest));
  const std::string_view target = line.substr(start, at - start);
  const auto question = target.find('?');
  if (question == std::string_view::npos) return Target{std::string(target), {}};
  return Target{std::string(target.substr(0, question)), std::string(target.substr(question + 1))};
}

asio::awaitable<Result<platform::shell::Json>> wait(std::uint16_t port, std::uint64_t timeout_ms,
                                                    std::string expected_state, Limits limits) {
  // A strand of its own: the accept or read and the deadline's timer of one
  // call are never touched from two threads at once.
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(executor),
                                    serve(port, timeout_ms, std::move(expected_state), limits), asio::use_awaitable);
}

}  // namespace zelvo::lib::auth_callback
