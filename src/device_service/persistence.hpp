#pragma once

// The managed-device file, managed-ble-devices.json:
//   {"managedDeviceIds": [ids sorted byte-wise], "managedDeviceNames": {name: id}}
// written pretty with two-space indentation and no final line feed, by a
// temporary file renamed over the old one.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device_service/state.hpp"
#include "platform/common/result.hpp"

namespace zelvo::device_service {

struct PersistedBleState {
  std::vector<std::string> managed_device_ids;
  std::vector<std::pair<std::string, std::string>> managed_device_names;  // name -> id
  friend bool operator==(const PersistedBleState&, const PersistedBleState&) = default;
};

// "managedDeviceIds" is required, "managedDeviceNames" optional, other keys are
// ignored; a key that occurs twice anywhere makes the text invalid.
Result<PersistedBleState> parse_persisted_state(std::string_view text);
// Fails only when a text is not UTF-8.
Result<std::string> serialize_persisted_state(const PersistedBleState& persisted);

// Nothing when there is no path or no readable file metadata; the error texts
// "Unable to read BLE persistence file {path}: {error}" and "Unable to parse BLE
// persistence file {path}: {error}".
Result<std::optional<PersistedBleState>> load_persisted_state(const std::optional<std::filesystem::path>& path);

// Writes the file from the state (success without a path). Under the state lock.
Status persist_managed_device_ids(const BleServiceState& state);

// " Persistence warning: {error}", appended to the last event after a failed write.
std::string persistence_warning(std::string_view error);

// Adds the id to (managed) or removes it from the managed set, maps or unmaps the
// name, and rewrites the file when something may have changed. A failed write
// keeps the in-memory change, appends the warning to the last event and is
// answered, so that a caller replacing the sentence can keep the warning.
std::optional<std::string> persist_managed_device(BleServiceState& state, const std::string& device_id,
                                                  const std::optional<std::string>& name, bool managed);

}  // namespace zelvo::device_service
