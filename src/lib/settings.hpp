#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zelvo::lib::settings {

// Origin of the signed update feed (HTTPS). Setting: ZELVO_UPDATE_ORIGIN.
std::string update_origin();

// The Bluetooth central the device service talks to: "sim" selects the simulated
// radio; anything else (the default) the system's. Setting: ZELVO_BLE_BACKEND.
std::string ble_backend();

// The JSON description of the controllers the simulated radio starts with;
// absent when unset. Setting: ZELVO_SIM_DEVICES.
std::optional<std::filesystem::path> sim_devices_file();

// A file of answers that the file dialogs take instead of being shown (one line
// per dialog: a path, or empty for a dismissed one); absent when unset, and then
// the desktop's dialogs are shown. Setting: ZELVO_DIALOG_SCRIPT.
std::optional<std::filesystem::path> dialog_script_file();

}  // namespace zelvo::lib::settings
