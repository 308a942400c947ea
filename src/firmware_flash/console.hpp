#pragma once

// The controller firmware's console on its USB serial port: one request line
// "ZELVO {command}" out, and the reply line "ZELVO {tag} {value}" looked for
// among whatever else the firmware prints.

#include <nlohmann/json.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "firmware_flash/env.hpp"
#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"

namespace zelvo::firmware_flash {

inline constexpr std::string_view kConsolePrefix = "ZELVO ";
inline constexpr std::uint32_t kConsoleBaud = 115200;

inline constexpr std::string_view kPortBusy =
    "PORT_BUSY: the USB port is already open in another program (a serial monitor, PlatformIO, or Arduino IDE). "
    "Close it and try again.";
inline constexpr std::string_view kConsoleSilent =
    "No data from the device over USB (port stayed silent). The firmware console may be on a different USB "
    "interface.";

// The text an open failure answers with: the busy text when the system's
// message says the port is taken (or access to it is refused), otherwise
// "Couldn't open {port}: {error}".
std::string open_failure_text(const std::string& port, std::string_view error);

// Sends "ZELVO {command}" on `port` at 115200 baud and answers the value of the
// first "ZELVO {tag} {value}" line with a non-empty value, or the error texts of
// the console dialogue (device error, silence, output without a reply, busy port).
// Blocks its thread for up to settle + reply limit + one read.
Result<std::string> console_query(const UsbEnv& env, const std::string& port, std::string_view command,
                                  std::string_view tag);

// The reply lines of one query, read as the port delivers them: the first
// "ZELVO {tag} {value}" line with a non-empty value, or a device error line
// ("ZELVO ERR…"); other lines are noted and passed over. Bytes are decoded as
// UTF-8 per read, invalid sequences replaced.
class ConsoleReplyReader {
 public:
  explicit ConsoleReplyReader(std::string_view tag);

  // One read's bytes: the value, or the device's error, once a line gives it.
  std::optional<Result<std::string>> take(ByteView bytes);

  // The failure when the reply limit passes first: silence, or what came.
  std::string no_reply_text() const;

 private:
  std::string tag_;
  std::string needle_;
  std::size_t received_ = 0;
  std::string buffer_;
  std::string last_line_;
};

struct FwInfo {
  std::string version;
  std::string variant;
  std::string serial;
};

// The firmware's GETFWINFO reply: version, variant and serial, each the trimmed
// string member of that name or empty.
Result<FwInfo> read_fw_info(const UsbEnv& env, const std::string& port);

// The FWINFO reply's value read as above, or "Bad FWINFO JSON: {why} ({value})".
Result<FwInfo> fw_info_from_reply(const std::string& value);

// {version, variant, serial}, keys in this order.
nlohmann::ordered_json to_json(const FwInfo& info);

}  // namespace zelvo::firmware_flash
