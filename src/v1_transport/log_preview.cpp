/*
 * Builds the forms in which command texts, request bodies and replies are logged, and decides
 * which of them are replaced by a fixed marker. The checks exist by name and by opcode, and the
 * two lists of secret-carrying commands must be kept in step. Names are matched exactly, so they
 * have to be upper-cased beforehand; only the function for a whole command text derives the name
 * itself. The same list of secrets also decides when a command is refused for lack of a secure
 * channel.
 */
#include "v1_transport/log_preview.hpp"

#include <cstdio>

#include "platform/encoding/utf8.hpp"
#include "v1_transport/command_text.hpp"

namespace zelvo::v1_transport {
namespace {

constexpr std::uint8_t kChangePin = 0x12;
constexpr std::uint8_t kSetWifi = 0x2C;
constexpr std::uint8_t kSetLanKey = 0x73;
constexpr std::uint8_t kSetHardwareToken = 0x75;

constexpr std::size_t kPreviewBytes = 140;

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }


}  // namespace

bool carries_secret(std::string_view name) {
  return name == "SET_LAN_KEY" || name == "SET_HARDWARE_TOKEN" || name == "SET_WIFI";
}

bool carries_secret(std::uint8_t opcode) {
  return opcode == kSetLanKey || opcode == kSetHardwareToken || opcode == kSetWifi;
}

bool reply_carries_secret(std::string_view name) { return name == "GET_WIFI"; }

// Builds on carries_secret, so a command added there is hidden here as well. PAIR and CHANGE_PIN
// are added only at this level, because putting them in carries_secret would also subject them to
// the clear-text refusal.
bool hidden_in_logs(std::string_view name) { return carries_secret(name) || name == "PAIR" || name == "CHANGE_PIN"; }

bool hidden_in_logs(std::uint8_t opcode) { return carries_secret(opcode) || opcode == kChangePin; }

std::string reply_log_form(std::string_view name, std::string_view text) {
  return reply_carries_secret(name) ? std::string(kRedacted) : debug_quoted(text);
}

std::optional<std::string> clear_text_secret_refusal(std::string_view name,
                                                     std::string_view device_id, bool channel_held,
                                                     bool enrollment_key_stored) {
  if (!carries_secret(name) || channel_held || !enrollment_key_stored) return std::nullopt;
  // The message names the command and the device but repeats none of the arguments.
  return std::string(name) + " was not sent: it carries a secret and device " +
         std::string(device_id) +
         " has no secure channel open, so it is not connected securely and the secret would travel in the clear. "
         "Reconnect it over Bluetooth, then try again.";
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    // A length of 0 marks an invalid start. Dropping just one byte then lets decoding pick up
    // again at the next valid character, and every pass shortens the text, so the loop ends.
    const std::size_t length = platform::encoding::utf8_sequence_length(text);
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for the one byte that starts no valid sequence
      text.remove_prefix(1);
      continue;
    }
    const auto c = static_cast<unsigned char>(text[0]);
    if (length == 1) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    } else if (c == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) {
      // U+0080..U+009F, the C1 controls.
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(text[1]));
      out += buf;
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  out.push_back('"');
  return out;
}

std::string request_body_log_form(std::uint8_t opcode, const std::optional<Bytes>& body) {
  // Tested before the opcode, so a missing body shows as None even for a hidden command, while an
  // empty body of an ordinary one shows as Some("").
  if (!body) return "None";
  if (hidden_in_logs(opcode)) return "Some(\"" + std::string(kRedacted) + "\")";
  return "Some(" + debug_quoted(as_text(*body)) + ")";
}

std::string legacy_send_preview(std::string_view name, std::string_view text) {
  if (hidden_in_logs(name)) return std::string(kRedacted);
  if (text.size() <= kPreviewBytes) return std::string(text);
  // `cut` indexes the first byte to be dropped. If that is a continuation byte, the limit falls
  // inside a character, and stepping back drops the character whole: one occupying bytes 139 to
  // 141 moves the cut from 140 to 139.
  std::size_t cut = kPreviewBytes;
  while (cut > 0 && is_continuation_byte(text[cut])) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

std::string log_safe_command_text(std::string_view text) {
  // command_name trims and upper-cases, so " set_wifi:..." is recognised and hidden too.
  if (hidden_in_logs(command_name(text))) return std::string(kRedacted);
  return std::string(text);
}

}  // namespace zelvo::v1_transport
