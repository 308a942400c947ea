#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/ble_device_session.hpp"

namespace zelvo::models {

// The device service's state as the front end sees it: the answer of most
// Bluetooth commands and the payload of "ble://snapshot".
struct BleScanSnapshot {
  bool is_scanning = false;
  bool transport_ready = false;
  std::uint32_t scan_request_count = 0;
  std::uint64_t pending_session_count = 0;
  std::string last_event{};
  std::vector<BleDeviceSession> discovered_devices{};
  std::map<std::string, std::string> device_id_migrations{};  // old id -> new id
  std::vector<std::string> pin_required_device_ids{};
  // Only a send's answer carries it: the number and word of the command sent.
  std::optional<SentCommand> sent{};

  friend bool operator==(const BleScanSnapshot&, const BleScanSnapshot&) = default;
};

Json to_json(const BleScanSnapshot& snapshot);

}  // namespace zelvo::models
