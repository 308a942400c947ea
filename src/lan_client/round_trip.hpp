#pragma once

// One request and acknowledgement of a staged write, on a connection its caller
// holds under the endpoint's lane. Pulls in Asio: for this module's sources only.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lan_client/keys.hpp"
#include "lan_client/limits.hpp"
#include "lan_client/wire.hpp"
#include "platform/common/result.hpp"

namespace zelvo::lan_client {

// Sends {"args": args, "command": command, "id": new UUID} sealed, within the
// lane ceiling of kLaneCeiling bytes, and answers the whole acknowledgement when
// its "status" is "ok". Fails with the seal's text, "'{command}' frame is {n} B,
// over the 2048 B lane ceiling (lan-control.md §2)", "'{command}' timed out after
// {ms} ms", "'{command}' failed: {io}", the text of `open`, "bad ack JSON: {why}",
// or "'{command}' rejected: {status}[ ({detail})]". Must run on the strand that
// owns `stream`. Writes no log line.
asio::awaitable<Result<nlohmann::json>> staged_round_trip(asio::ip::tcp::socket& stream, const Key& key,
                                                          std::string command, nlohmann::json args, Duration limit);

// A staged write's connection, which the write lends to the urgent commands it
// steps aside for (Lane::step_aside), so their exchanges go on it between two
// of its round trips.
class LentConnection {
 public:
  explicit LentConnection(asio::any_io_executor executor) : socket_(std::move(executor)) {}

  // For the lender, while it holds the lane itself. Lives on the executor it
  // was made with (the lender's strand).
  asio::ip::tcp::socket& socket() { return socket_; }

  // For the urgent caller the connection is lent to: one message out and one
  // back within `limit`, run on the socket's own executor; nothing when the
  // limit came first. A failed exchange leaves the connection in no known
  // state: it is closed then, and failure() says why.
  asio::awaitable<std::optional<wire::Received>> exchange(std::string command, Bytes frame, Duration limit);

  // Why an exchange lent on this connection failed, once one has, as a round
  // trip's text naming that exchange's command: the lender's next stage fails
  // with it.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  static asio::awaitable<std::optional<wire::Received>> lent_trip(LentConnection& self, std::string command,
                                                                 Bytes frame, Duration limit);

  asio::ip::tcp::socket socket_;
  std::optional<std::string> failure_;
};

}  // namespace zelvo::lan_client
