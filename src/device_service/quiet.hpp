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

// The wait owed before a legacy write after a read was given up unanswered:
// at least limits().legacy_quiet of silence from now, so that a late reply
// that has not begun yet is waited for as well as one still coming, and at
// most limits().legacy_quiet_max.
asio::awaitable<void> wait_until_legacy_quiet(const DeviceService& service, const std::string& id);

// After that wait: what the controller sent meanwhile answered the command
// given up, never `name`, the command about to be written.
void drop_unclaimed(BleServiceState& state, const std::string& id, const std::string& name);

}  // namespace zelvo::device_service
