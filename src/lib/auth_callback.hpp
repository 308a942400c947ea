#pragma once

// The one-shot loopback listener that receives the browser's redirect at the
// end of the sign-in: connections on 127.0.0.1 until one brings a request for
// the callback path with the sign-in's own state (one bounded read each), a
// fixed page back, and the request target split into path and query. Any local
// process can reach the port, so a callback with another state is answered
// with a short error page and the listener waits on; the page checks the state
// again, and the code.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/common/result.hpp"
#include "platform/shell/shell.hpp"

namespace zelvo::lib::auth_callback {

using Clock = std::chrono::steady_clock;

struct Limits {
  // A shorter time limit asked for is raised to this.
  std::chrono::milliseconds minimum_wait{1000};
  // For one connection's request; a connection that sends none in time is closed.
  std::chrono::milliseconds request_read{3000};
};

// The path of the redirect the sign-in asks for (the page's redirect URI).
inline constexpr std::string_view kCallbackPath = "/auth/callback";

inline constexpr std::size_t kReceiveBufferSize = 4096;

inline constexpr std::string_view kTimedOut = "Timed out waiting for cloud auth callback.";
inline constexpr std::string_view kInvalidRequest = "Invalid callback request received.";
inline constexpr std::string_view kOpenFailedPrefix = "Failed to open localhost callback listener: ";
inline constexpr std::string_view kAcceptFailedPrefix = "Failed while waiting for callback: ";

// The whole answer, head and body, 222 bytes.
std::string_view answer_bytes();

// The answer to a callback that does not carry the expected state.
std::string_view wrong_state_answer_bytes();

// The moment the wait ends: `opened` plus max(timeout_ms, the minimum); nullopt
// (no limit) when that moment is beyond what the clock can represent.
std::optional<Clock::time_point> deadline(Clock::time_point opened, std::uint64_t timeout_ms, const Limits& limits);

struct Target {
  std::string path;   // up to the first "?", or the whole target
  std::string query;  // after the first "?", as received; empty without one

  bool operator==(const Target&) const = default;
};

// The request target of what one read delivered, or kInvalidRequest: the first
// line must start with "GET " and hold a target after it. Any bytes are taken:
// each invalid UTF-8 sequence reads as U+FFFD.
Result<Target> parse_request(std::string_view received);

// The value of the first parameter called `name` in a query read as form
// parameters, as the page reads it: pairs split at "&", name from value at the
// first "=", "+" as a space, %XX decoded (a "%" without two hex digits kept),
// the bytes then taken as UTF-8 (invalid sequences as U+FFFD). None without one.
std::optional<std::string> form_parameter(std::string_view query, std::string_view name);

// Listens on 127.0.0.1:port until a connection brings a GET for kCallbackPath
// whose query's "state" is `expected_state`, or the deadline passes, and
// answers that one. Every connection gets one read, bounded by request_read and
// the deadline; one that brings nothing in time, something unreadable or
// another path is closed unanswered, one with another state (or none) gets
// wrong_state_answer_bytes(), and the listener takes the next, so no local
// process can hold or end the sign-in by connecting first. Answers {"path",
// "query"}, kTimedOut or an accept failure.
asio::awaitable<Result<platform::shell::Json>> wait(std::uint16_t port, std::uint64_t timeout_ms,
                                                    std::string expected_state, Limits limits = {});

}  // namespace zelvo::lib::auth_callback
