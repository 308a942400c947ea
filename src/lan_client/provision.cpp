/*
 * Sends one line of JSON to a controller over a fresh TCP connection and parses the one line that
 * comes back. The entry point hands the work to a strand, where a single time limit covers
 * connecting, writing and reading together and transport errors become text. The bytes received
 * then go to a separate parsing step, which alone judges their length and their JSON.
 */
#include "lan_client/provision.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "lan_client/internal.hpp"
#include "lan_client/wire.hpp"
#include "platform/json/json.hpp"

namespace zelvo::lan_client {
namespace {

using Json = nlohmann::json;
using wire::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

struct Reply {
  std::error_code error;
  std::string received;
};

// Connect, send the line, read the reply up to its line feed one byte at a time
// so nothing past it is taken from the connection. Whoever answers on the port
// could send without end: past kMaxProvisionReplyBytes the reply is given up.
asio::awaitable<Reply> exchange(std::string ip, std::uint16_t port, std::string request) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (auto error = co_await wire::connect(socket, ip, port)) co_return Reply{error, {}};
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
  (void)written;
  if (write_error) co_return Reply{write_error, {}};
  Reply reply;
  char byte = 0;
  for (;;) {
    auto [error, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), kTuple);
    // A peer that closes without sending a line feed still ends the reply, so what it sent before
    // goes on to the parser.
    if (error == asio::error::eof) break;
    if (error) co_return Reply{error, {}};
    if (n == 0) continue;
    reply.received += byte;
    // The line feed counts in received, so reading stops at 4097 bytes at the latest: 4096 bytes
    // and a line feed still pass, while 4097 without one are just long enough for
    // read_provision_reply to refuse them.
    if (byte == '\n' || reply.received.size() > kMaxProvisionReplyBytes) break;
  }
  std::error_code ignored;
  socket.close(ignored);
  co_return reply;
}

asio::awaitable<Result<Json>> provision(std::string ip, std::optional<std::uint16_t> port, Json fields,
                                        Limits limits) {
  const std::uint16_t target = port.value_or(DEFAULT_PROVISION_PORT);
  const std::string port_text = std::to_string(target);
  auto reply = co_await wire::within(limits.provision, exchange(std::move(ip), target, provision_line(fields)));
  // An empty result means the limit passed before the exchange ended; an exchange that failed in
  // time carries its own error instead.
  if (!reply) co_return fail("provisioning :" + port_text + " timed out");
  if (reply->error) co_return fail("provisioning :" + port_text + " error: " + wire::io_error_text(reply->error));
  co_return read_provision_reply(reply->received);
}

}  // namespace

Result<Json> read_provision_reply(std::string_view received) {
  // Without a line feed, find gives npos and substr takes everything received.
  const std::string_view line = received.substr(0, received.find('\n'));
  if (line.size() > kMaxProvisionReplyBytes) {
    return fail("bad provisioning response JSON: the reply is longer than " +
                std::to_string(kMaxProvisionReplyBytes) + " bytes");
  }
  auto parsed = internal::parse_json(as_bytes(line));
  if (!parsed) return fail("bad provisioning response JSON: " + parsed.error());
  return std::move(*parsed);
}

std::string provision_line(const Json& fields) { return platform::json::dump_sorted(fields) + "\n"; }

asio::awaitable<Result<Json>> lan_provision(std::string ip, std::optional<std::uint16_t> port, Json fields,
                                            Limits limits) {
  co_return co_await internal::on_own_strand(provision(std::move(ip), port, std::move(fields), limits));
}

}  // namespace zelvo::lan_client
