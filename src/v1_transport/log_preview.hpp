#pragma once

// How command texts and request bodies appear in log lines, and the commands
// whose arguments are secrets that never appear there.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/common/bytes.hpp"

namespace zelvo::v1_transport {

inline constexpr std::string_view kRedacted = "<redacted>";

// SET_LAN_KEY, SET_HARDWARE_TOKEN and SET_WIFI carry a key, a token or a WiFi
// password. `name` is the upper-cased command name.
bool carries_secret(std::string_view name);
bool carries_secret(std::uint8_t opcode);

// What never appears in a log line: the secrets above, and the PIN that PAIR
// and CHANGE_PIN carry (a PIN is no secret the controller must be sent sealed,
// but whoever reads the log must not learn it).
bool hidden_in_logs(std::string_view name);
bool hidden_in_logs(std::uint8_t opcode);

// GET_WIFI answers the stored WiFi configuration, password included, so its
// replies are as secret as SET_WIFI's requests. `name` is the command name.
bool reply_carries_secret(std::string_view name);

// A reply's text for a log line: debug-quoted, or "<redacted>" for a command
// whose reply carries a secret.
std::string reply_log_form(std::string_view name, std::string_view text);

// A secret must not go in the clear to a controller that could have taken it
// sealed: one that offers the secure service and whose enrollment key is
// stored, while no channel is held. The refusal then; none when the command may
// go (a controller without a stored key has no channel to offer).
std::optional<std::string> clear_text_secret_refusal(std::string_view name,
                                                     std::string_view device_id, bool channel_held,
                                                     bool enrollment_key_stored);

// `text` in double quotes with the escapes of a debug dump: \" \\ \n \r \t \0
// and \u{hex} for the other control characters; everything else as it is.
// Bytes that are not valid UTF-8 become U+FFFD.
std::string debug_quoted(std::string_view text);

// The body of a request log line: None, Some("…") with the body debug-quoted,
// or Some("<redacted>") for a command hidden in logs.
std::string request_body_log_form(std::uint8_t opcode, const std::optional<Bytes>& body);

// The command text of a legacy send line: the text itself up to 140 bytes,
// else its first 140 bytes (cut back to a character boundary) and "…";
// "<redacted>" for a command hidden in logs.
std::string legacy_send_preview(std::string_view name, std::string_view text);

// The whole command text for a log line, or "<redacted>" when its name (taken
// as routing takes it) is hidden in logs.
std::string log_safe_command_text(std::string_view text);

}  // namespace zelvo::v1_transport
