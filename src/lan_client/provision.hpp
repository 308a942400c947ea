#pragma once

// Plaintext provisioning: one line of JSON to the controller's provisioning
// port, one line of JSON back. Nothing is sealed, so whatever `fields` holds
// crosses the network in the clear; neither side of the exchange is ever logged.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lan_client/limits.hpp"
#include "platform/common/result.hpp"

namespace zelvo::lan_client {

// The request line: `fields` compact with keys sorted at every depth, then "\n".
std::string provision_line(const nlohmann::json& fields);

// Sends `fields` to ip:port (absent: 5887) and answers the reply line parsed as
// JSON. Fails with "provisioning :{port} timed out", "provisioning :{port} error:
// {io}" or "bad provisioning response JSON: {why}". Takes no lane and no key.
asio::awaitable<Result<nlohmann::json>> lan_provision(std::string ip, std::optional<std::uint16_t> port,
                                                      nlohmann::json fields, Limits limits = {});

}  // namespace zelvo::lan_client
