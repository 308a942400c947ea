#pragma once

// Plaintext provisioning: one line of JSON to the controller's provisioning
// port, one line of JSON back. Nothing is sealed, so whatever `fields` holds
// crosses the network in the clear; neither side of the exchange is ever logged.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lan_client/limits.hpp"
#include "platform/common/result.hpp"

namespace zelvo::lan_client {

// The longest reply line taken, line feed not counted.
inline constexpr std::size_t kMaxProvisionReplyBytes = 4096;

// The request line: `fields` compact with keys sorted at every depth, then "\n".
std::string provision_line(const nlohmann::json& fields);

// The reply as received up to its line feed or the close: the line before the
// first line feed (all of it without one), parsed; "bad provisioning response
// JSON: {why}" when it is not JSON, is longer than kMaxProvisionReplyBytes or
// nests deeper than platform::json::kMaxNesting.
Result<nlohmann::json> read_provision_reply(std::string_view received);

// Sends `fields` to ip:port (absent: 5887) and answers the reply line parsed as
// JSON. Fails with "provisioning :{port} timed out", "provisioning :{port} error:
// {io}" or read_provision_reply's failure. Takes no lane and no key.
asio::awaitable<Result<nlohmann::json>> lan_provision(std::string ip, std::optional<std::uint16_t> port,
                                                      nlohmann::json fields, Limits limits = {});

}  // namespace zelvo::lan_client
