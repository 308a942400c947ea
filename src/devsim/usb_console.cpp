/*
 * Cuts received bytes into request lines, records each one and answers it through the script or
 * the standard replies.
 */
#include "devsim/usb_console.hpp"

namespace zelvo::devsim {

std::vector<std::string> standard_console_reply(const UsbConsoleOptions& options, std::string_view line) {
  if (line == "ZELVO GETSERIAL") return {"ZELVO SERIAL " + options.serial + "\r\n"};
  if (line == "ZELVO GETFWINFO") return {"ZELVO FWINFO " + options.fw_info + "\r\n"};
  if (line.starts_with("ZELVO ")) return {"ZELVO ERR unknown command\r\n"};
  return {};
}

UsbConsole::UsbConsole(UsbConsoleOptions options) : options_(std::move(options)) {}

std::vector<std::string> UsbConsole::boot() {
  partial_.clear();
  return options_.boot_output;
}

std::vector<std::string> UsbConsole::receive(ByteView bytes) {
  std::vector<std::string> out;
  partial_.append(as_text(bytes));
  // Bytes after the last line end stay in partial_ for the next call: "ZELVO GETS" and then
  // "ERIAL\r\n" make one request.
  for (auto end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
    std::string line = partial_.substr(0, end);
    partial_.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // Recorded before the script runs, so the first request has number 1; blank lines take no
    // number.
    requests_.push_back(line);
    auto answer = options_.script ? options_.script(line, static_cast<int>(requests_.size()))
                                  : standard_console_reply(options_, line);
    out.insert(out.end(), answer.begin(), answer.end());
  }
  return out;
}

}  // namespace zelvo::devsim
