#pragma once

// The JSON bodies of secure requests, built from a command text.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"

namespace zelvo::v1_transport {

// The argument text of a secure request: what follows the first ":" of the
// (trimmed) command text, trimmed, with a leading format word "json" or
// "msgpack" (any letter case, followed by ":" or alone) taken off. Empty when
// the text has no ":". A view into `command_text`.
std::string_view request_argument_text(std::string_view command_text);

// The body of the request frame for `opcode`, or none when the request goes
// without one. The commands with a fixed shape (SET_TIME, SET_NAME, GET_SHOW,
// GET_TRIGGER, RUN_TRIGGER, WRITE_FILE, SET_VOLUME, SET_BASS, SET_TREBLE,
// AMP_MODE, OUTPUT_ON, OUTPUT_OFF, OUTPUT_PULSE, OUTPUT_PWM and the three
// LORA_GET_ lookups) get a compact JSON object written by the JSON writer, keys in
// the order the device expects; any other opcode gets the argument text as it is.
// Fails only for WRITE_FILE with a path whose content is not exactly one JSON
// value, since that content is placed into the object as it was typed.
Result<std::optional<Bytes>> v1_request_body(std::uint8_t opcode, std::string_view command_text);

// The body of a quick (fire-and-forget) request: the argument text after the
// first ":" trimmed, without format-word handling; OUTPUT_ON, OUTPUT_OFF,
// OUTPUT_PULSE and OUTPUT_PWM as in v1_request_body, every other opcode the
// argument text as it is (none when empty).
std::optional<Bytes> quick_request_body(std::uint8_t opcode, std::string_view command_text);

}  // namespace zelvo::v1_transport
