/*
 * Filters the enumerator's records to USB ports, flags those with a listed vendor id, and renders
 * the result as JSON. The flag is computed once per port and then decides both its group in the
 * list and its `isEsp` value.
 */
#include "firmware_flash/ports.hpp"

#include <algorithm>

namespace zelvo::firmware_flash {

bool is_esp_vid(std::uint16_t vid) { return vid == 0x303A || vid == 0x10C4 || vid == 0x1A86 || vid == 0x0403; }

std::vector<SerialPortInfo> list_ports(platform::serial::Enumerator& enumerator) {
  auto records = enumerator.list();
  if (!records) return {};
  std::vector<SerialPortInfo> ports;
  for (auto& record : *records) {
    if (record.transport != platform::serial::Transport::usb) continue;
    ports.push_back(
        {std::move(record.path), std::move(record.product), record.vid, record.pid, is_esp_vid(record.vid)});
  }
  // With vendor ids 0x1234, 0x10C4, 0x303A the order becomes 0x10C4, 0x303A, 0x1234; a plain
  // partition might swap members of a group.
  std::stable_partition(ports.begin(), ports.end(), [](const SerialPortInfo& p) { return p.is_esp; });
  return ports;
}

std::vector<SerialPortInfo> list_ports() {
  auto enumerator = platform::serial::system_enumerator();
  return list_ports(*enumerator);
}

nlohmann::ordered_json to_json(const SerialPortInfo& port) {
  nlohmann::ordered_json out;
  out["portName"] = port.port_name;
  out["product"] = port.product ? nlohmann::ordered_json(*port.product) : nlohmann::ordered_json(nullptr);
  out["vid"] = port.vid;
  out["pid"] = port.pid;
  out["isEsp"] = port.is_esp;
  return out;
}

// Starting from array() makes an empty list serialize as [] rather than null.
nlohmann::ordered_json to_json(const std::vector<SerialPortInfo>& ports) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& port : ports) out.push_back(to_json(port));
  return out;
}

}  // namespace zelvo::firmware_flash
