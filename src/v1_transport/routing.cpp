/*
 * Decides how a command text travels, without sending anything. prepare_command trims the text and
 * derives the upper-cased name; route_command then tests the roads in a fixed order and returns
 * the first that fits, secure ones ahead of legacy ones. Quick commands have their own pair of
 * functions, which prefer the legacy characteristic instead. No state is kept, so the same text
 * and characteristics lead through the same tests each time.
 */
#include "v1_transport/routing.hpp"

#include "v1_transport/command_text.hpp"
#include "v1_transport/dmx.hpp"
#include "v1_transport/request_body.hpp"
#include "v1_transport/requests.hpp"
#include "v1_transport/write_type.hpp"

namespace zelvo::v1_transport {
namespace {

// A file command that fits one legacy write (512 bytes) goes as it is.
constexpr std::uint64_t kLegacyStagedFileMinBytes = 513;

// route_command asks for this only after the secure roads have fallen through. That also happens
// when the secure characteristic is there but the name has no known opcode, which is why the
// general text names both causes.
std::string secure_only_refusal(std::string_view name, std::string_view device_id) {
  const std::string id(device_id);
  if (name == "SET_LAN_KEY") {
    return "SET_LAN_KEY requires the secure (v1) connection — device " + id +
           " does not expose it. Update the device firmware to use the WiFi route without "
           "internet access.";
  }
  if (name == "SET_HARDWARE_TOKEN") {
    return "SET_HARDWARE_TOKEN requires the secure (v1) connection — device " + id +
           " does not expose it. Update the device firmware to register it to the cloud over "
           "Bluetooth.";
  }
  return std::string(name) + " requires the secure (v1) connection — device " + id +
         " does not expose it, or this build of Control Voduro does not know the opcode. Restart "
         "the app; if it persists, update the device firmware.";
}

// The match is exact, so it relies on the upper-cased name from prepare_command. A command that
// must not go out over the legacy characteristic has to be listed here, or route_command may fall
// through to a legacy write for it.
bool is_secure_only(std::string_view name) {
  return name == "ACK_FAULTS" || name == "DELETE_FILE" || name == "DELETE_MEDIA" ||
         name == "RESET_FAULT_COUNTS" || name == "SET_LAN_KEY" || name == "SET_HARDWARE_TOKEN";
}

}  // namespace

Result<PreparedCommand> prepare_command(std::string_view input) {
  const std::string_view text = trim_white_space(input);
  if (text.empty()) return fail("Enter a command before sending it to the device.");
  std::string name = command_name(text);
  if (name.empty()) return fail("Unable to determine the command name from the supplied text.");
  // byte_count is the length of the trimmed text in bytes, not characters, because route_command
  // holds it against the size of one write.
  return PreparedCommand{std::string(text), std::move(name), text.size()};
}

Result<CommandRoute> route_command(const PreparedCommand& command,
                                   const CommandCharacteristics& characteristics,
                                   std::string_view device_id) {
  const std::string& name = command.name;
  const std::string& text = command.text;
  if (characteristics.secure_command) {
    // A staged name whose text is not a whole-file command, such as a stage typed by hand, is no
    // failure here: it falls through to the tests below.
    if (const auto ops = staged_upload_ops_for_command(name)) {
      if (auto request = parse_file_upload_request(name, text)) {
        return SecureStagedUploadRoute{std::move(*request), *ops};
      }
    }
    // This stands before the opcode lookup because a found opcode returns at once; in the other
    // order a DMX command with an opcode of its own would become a request that waits for a reply.
    if (auto frame = encode_dmx_realtime(name, text)) return DmxRealtimeRoute{std::move(*frame)};
    if (const auto opcode = opcode_for_command(name)) return SecureRequestRoute{*opcode};
  }
  // Reached only when no secure road was found. It comes before the check for the legacy
  // characteristic so that a secure-only command is refused with its own reason on either kind of
  // controller.
  if (is_secure_only(name)) return fail(secure_only_refusal(name, device_id));
  if (!characteristics.legacy_command) {
    return fail("Device " + std::string(device_id) +
                " is missing the Zelvo command characteristic. " + name + " cannot continue.");
  }
  const bool without_response = legacy_writes_without_response(*characteristics.legacy_command);
  // The count covers the whole text, command word included: a SAVE_FILE text of 512 bytes is
  // written at once, one of 513 is staged. SET_SHOW is staged at any size.
  const bool staged_name = name == "SET_SHOW" ||
                           (name == "SAVE_FILE" && command.byte_count >= kLegacyStagedFileMinBytes);
  if (staged_name) {
    // A text that cannot be read as a whole file, such as "SET_SHOW:END", goes on to the single
    // write below.
    if (auto request = legacy_staged_upload_request(name, text)) {
      return LegacyStagedUploadRoute{std::move(*request), without_response};
    }
  }
  return LegacyWriteRoute{without_response};
}

std::optional<std::string_view> protocol_format_after(std::string_view name,
                                                      std::string_view text) {
  constexpr std::string_view kPrefix = "SET_PROTOCOL_FORMAT:";
  if (name != "SET_PROTOCOL_FORMAT" || !text.starts_with(kPrefix)) return std::nullopt;
  // The results point at literals, so they outlive `text`. The comparison is case-sensitive:
  // "SET_PROTOCOL_FORMAT:MSGPACK" gives "json".
  return text.substr(kPrefix.size()) == "msgpack" ? "msgpack" : "json";
}

// The result is a view, so the caller must keep the buffer behind `input` alive while using it.
Result<std::string_view> quick_command_text(std::string_view input) {
  const std::string_view text = trim_white_space(input);
  if (text.empty()) return fail("Quick BLE command was empty.");
  return text;
}

Result<QuickRoute> route_quick_command(std::string_view text,
                                       const CommandCharacteristics& characteristics,
                                       std::string_view device_id) {
  if (characteristics.legacy_command) {
    return QuickLegacyWrite{quick_writes_without_response(*characteristics.legacy_command)};
  }
  if (characteristics.secure_command) {
    // Without a ":" find returns npos and substr takes the whole text, so a bare name is looked up
    // as well.
    if (const auto opcode = opcode_for_command(text.substr(0, text.find(':')))) {
      const auto body = quick_request_body(*opcode, text);
      // `body` owns the bytes that the view refers to, and encode_request copies them before
      // `body` goes out of scope.
      return QuickSecureRequest{
          *opcode, encode_request(*opcode, body ? std::optional<ByteView>(*body) : std::nullopt)};
    }
  }
  return fail("Quick BLE: device " + std::string(device_id) +
              " is missing the Zelvo command characteristic.");
}

}  // namespace zelvo::v1_transport
