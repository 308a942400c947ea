#pragma once

// A controller may still be sending the reply of a command given up: before
// the next exchange that could take that reply for its own, it is given a
// moment to go quiet.

#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>

#include "device_service/device_service.hpp"
#include "device_service/state.hpp"

namespace zelvo::device_service {

// When each device last sent something of one kind.
using LastHeard = std::unordered_map<std::string, std::chrono::steady_clock::time_point>;

// Returns once the device has sent nothing recorded in `heard` for `quiet`,
// or `longest` after the call. With `since`, silence counts from then at the
// earliest, so a device that has said nothing yet is still waited for.
asio::awaitable<void> wait_until_quiet(const DeviceService& service, const std::string& id,
                                       LastHeard BleServiceState::* heard, Limits::Duration quiet,
                                       Limits::Duration longest,
                                       std::optional<std::chrono::steady_clock::time_point> since = std::nullopt);

}  // namespace zelvo::device_service
