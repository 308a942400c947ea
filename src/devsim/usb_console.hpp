#pragma once

// The controller firmware's console as it answers over USB: request lines
// "ZELVO {command}" in, "ZELVO {tag} {value}" or "ZELVO ERR …" lines out, among
// the firmware's own log output. Bytes in, pieces of text out; UsbDevice hosts it
// on a pseudo-terminal.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/bytes.hpp"

namespace zelvo::devsim {

struct UsbConsoleOptions {
  std::string serial = "ZLV-S3-000123";
  std::string fw_info = R"({"version":"1.4.2","variant":"zelvo-v2-esp32s3-secure","serial":"ZLV-S3-000123"})";
  // What the firmware prints when it boots.
  std::vector<std::string> boot_output = {"ESP-ROM:esp32s3-20210327\r\n", "I (312) zelvo: console ready\r\n"};
  // In place of the standard answers: given each request line (without its line
  // end) and its number counted from 1, the pieces to write, each on its own.
  std::function<std::vector<std::string>(std::string_view line, int number)> script;
  // Pause between two pieces of one answer, so they arrive in separate reads.
  std::chrono::milliseconds piece_gap{0};
};

// The standard answers: GETSERIAL and GETFWINFO with the configured values,
// "ZELVO ERR unknown command" for any other ZELVO line, nothing otherwise.
std::vector<std::string> standard_console_reply(const UsbConsoleOptions& options, std::string_view line);

class UsbConsole {
 public:
  explicit UsbConsole(UsbConsoleOptions options);

  // A fresh boot: the partial line is dropped; answers the boot output.
  std::vector<std::string> boot();

  // The pieces to write in answer to `bytes` received from the host.
  std::vector<std::string> receive(ByteView bytes);

  // Every request line received since the device started.
  const std::vector<std::string>& requests() const { return requests_; }
  const UsbConsoleOptions& options() const { return options_; }

 private:
  UsbConsoleOptions options_;
  std::string partial_;
  std::vector<std::string> requests_;
};

}  // namespace zelvo::devsim
