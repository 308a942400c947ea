#pragma once

// One sealed command to a controller's TCP lane and its acknowledgement.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lan_client/lane.hpp"
#include "lan_client/limits.hpp"
#include "platform/common/result.hpp"

namespace zelvo::lan_client {

using Json = nlohmann::json;

// The request plaintext: {"args":…,"command":…,"id":…}, compact, keys sorted at
// every depth.
std::string request_text(const Json& args, std::string_view command, std::string_view id);

// Controllers echo the request's id in its acknowledgement; one that carries
// another id answers some other (an earlier, replayed) request. Its error text
// then; nothing when the id matches or is absent.
std::optional<std::string> answered_another_request(const Json& ack, std::string_view request_id);

// Sends `command` with `args` (absent or null: {}) under request id `id` (absent
// or empty: a new UUID) to ip:tcpPort (absent: 5886) sealed with the LAN key
// `key_b64`, and answers the controller's acknowledgement as parsed, whatever its
// "status". The frame is sealed only once the endpoint's lane is won, so requests
// queued on one lane carry increasing counters in the order they reach the
// controller. Fails with the key's, the seal's or the exchange's text:
// "command frame exceeds 64 KiB length prefix", "TCP :{port} timed out after
// {ms} ms", "TCP :{port} error: {io} (sending {n} B)", the text of `open`, or
// "bad ack JSON: {why}".
// An urgent command (an off) takes the lane's next turn, ahead of the commands
// waiting in order and between two chunks of a staged write, on the write's own
// connection (without the pause after it: the write's conversation goes on).
asio::awaitable<Result<Json>> lan_send_command(std::string ip, std::optional<std::uint16_t> tcp_port,
                                               std::string key_b64, std::optional<std::string> id,
                                               std::string command, std::optional<Json> args, Limits limits = {},
                                               LaneRegistry& lanes = process_lanes(),
                                               LaneTurn turn = LaneTurn::in_order);

}  // namespace zelvo::lan_client
