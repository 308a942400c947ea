#pragma once

// The command texts of the device command wrappers, with their argument checks.
// Argument objects are compact JSON with their keys in sorted order.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/common/result.hpp"

namespace zelvo::v1_transport {

inline constexpr std::string_view kReadSystemCommand = "GET_SYSTEM";
inline constexpr std::string_view kClearCredentialsCommand = "CLEAR_CREDENTIALS";

// START_IOT_PROVISIONING:{"ts":N}, N the whole seconds since 1970 (0 for a
// clock set before then).
std::string iot_start_provisioning_command(std::chrono::system_clock::time_point now);

// SET_HARDWARE_TOKEN:{"token":"…"} for a token of 8 to 128 characters from "!"
// to "~", taken as given. Fails otherwise with "Invalid hardware token: must be
// 8–128 printable ASCII characters (no spaces).".
Result<std::string> hardware_token_command(std::string_view token);

// The LAN key normaliser of the LAN side: the canonical 44-character text of
// the given key, or of a new random one when none is given.
using NormalizeLanKey = Result<std::string> (*)(std::optional<std::string_view> key_b64);

struct LanKeyCommand {
  std::string key;   // the normalised key, the wrapper's answer
  std::string text;  // SET_LAN_KEY:{"key":"…"}
};

// The key of `key_b64` (none when the argument was absent or null) through
// `normalize`, whose failure text is passed on unchanged.
Result<LanKeyCommand> lan_key_command(std::optional<std::string_view> key_b64,
                                      NormalizeLanKey normalize);

// OTA_BEGIN_URL:{"sha256":…,"size":N,"url":…,"variant":…}, values unchecked.
std::string ota_begin_url_command(std::string_view url, std::string_view variant,
                                  std::string_view sha256, std::uint64_t size);

}  // namespace zelvo::v1_transport
