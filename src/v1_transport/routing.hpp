#pragma once

// Which road a command text takes to a controller, decided from the text and
// the characteristics the controller exposes. The device service performs the
// road; everything here is pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"
#include "v1_transport/opcodes.hpp"
#include "v1_transport/staged_plan.hpp"

namespace zelvo::v1_transport {

// A command text as every road uses it.
struct PreparedCommand {
  std::string text;  // the input without Unicode white space at either end
  std::string name;  // before the first ":", trimmed, a to z upper-cased
  std::uint64_t byte_count = 0;
};

// Fails with "Enter a command before sending it to the device." for a blank
// text and "Unable to determine the command name from the supplied text." when
// nothing stands before the first ":".
Result<PreparedCommand> prepare_command(std::string_view input);

// The command characteristics a controller's resolved characteristics include.
struct CommandCharacteristics {
  std::optional<std::uint8_t> legacy_command;  // its GATT property bits, when present
  bool secure_command = false;                 // the secure Command characteristic
};

// A file of a staged family, on a controller with the secure Command characteristic.
struct SecureStagedUploadRoute {
  SetShowUploadRequest request;
  StagedUploadOps ops;
};

// A DMX real-time frame: sealed and written without response, no reply awaited.
struct DmxRealtimeRoute {
  Bytes frame;
};

// One secure request and its reply. The body is built when the request is sent.
struct SecureRequestRoute {
  std::uint8_t opcode = 0;
};

// A show, or a file over 512 bytes, as legacy BEGIN/CHUNK/END stages.
struct LegacyStagedUploadRoute {
  SetShowUploadRequest request;
  bool without_response = false;
};

// The whole text written once to the legacy command characteristic.
struct LegacyWriteRoute {
  bool without_response = false;
};

using CommandRoute = std::variant<SecureStagedUploadRoute, DmxRealtimeRoute, SecureRequestRoute,
                                  LegacyStagedUploadRoute, LegacyWriteRoute>;

// The road of `command` to the device `device_id` (named in refusals), the
// first that applies: a secure staged upload, a DMX real-time frame, a secure
// request (each only with the secure Command characteristic); then the
// refusals of secure-only commands and of a controller without the legacy
// command characteristic; then a legacy staged upload; else a legacy write.
Result<CommandRoute> route_command(const PreparedCommand& command,
                                   const CommandCharacteristics& characteristics,
                                   std::string_view device_id);

// The session's protocol format after a legacy SET_PROTOCOL_FORMAT text:
// "msgpack" for exactly "SET_PROTOCOL_FORMAT:msgpack", "json" for any other
// argument; none when the name is another or the text does not begin with
// "SET_PROTOCOL_FORMAT:" as typed.
std::optional<std::string_view> protocol_format_after(std::string_view name, std::string_view text);

// ---- Quick commands ------------------------------------------------------

// The text trimmed; fails with "Quick BLE command was empty." when blank.
Result<std::string_view> quick_command_text(std::string_view input);

struct QuickLegacyWrite {
  bool without_response = false;
};

struct QuickSecureRequest {
  std::uint8_t opcode = 0;
  Bytes frame;  // plaintext request frame
};

using QuickRoute = std::variant<QuickLegacyWrite, QuickSecureRequest>;

// A quick command goes to the legacy command characteristic whenever there is
// one; otherwise, when the secure Command characteristic is there and the name
// (before the first ":", as typed: not trimmed, not upper-cased) has an opcode,
// as one request frame. Fails with "Quick BLE: device {id} is missing the Zelvo
// command characteristic." otherwise. `text` is the trimmed command text.
Result<QuickRoute> route_quick_command(std::string_view text,
                                       const CommandCharacteristics& characteristics,
                                       std::string_view device_id);

}  // namespace zelvo::v1_transport
