#pragma once

// One request and acknowledgement of a staged write, on a connection its caller
// holds under the endpoint's lane. Pulls in Asio: for this module's sources only.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <string>

#include <nlohmann/json.hpp>

#include "lan_client/keys.hpp"
#include "lan_client/limits.hpp"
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

}  // namespace zelvo::lan_client
