#pragma once

// The USB serial ports of the machine, as the front end lists them.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial/enumerator.hpp"

namespace zelvo::firmware_flash {

struct SerialPortInfo {
  std::string port_name;
  std::optional<std::string> product;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  bool is_esp = false;
};

// Espressif's own USB port and the common USB-to-serial bridges (Silicon Labs
// CP210x, QinHeng CH34x, FTDI).
bool is_esp_vid(std::uint16_t vid);

// The USB ports among the enumerator's, ESP ports first, the system's order kept
// within each group. A failing enumeration gives an empty list.
std::vector<SerialPortInfo> list_ports(platform::serial::Enumerator& enumerator);
// The same on the system's enumerator.
std::vector<SerialPortInfo> list_ports();

// {portName, product (null when absent), vid, pid, isEsp}, keys in this order.
nlohmann::ordered_json to_json(const SerialPortInfo& port);
nlohmann::ordered_json to_json(const std::vector<SerialPortInfo>& ports);

}  // namespace zelvo::firmware_flash
