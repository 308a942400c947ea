#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zelvo::lib::settings {

// Origin of the signed update feed (HTTPS). Setting: ZELVO_UPDATE_ORIGIN.
std::string update_origin();

// The Bluetooth central the device service talks to: "sim" selects the simulated
// radio; anything else (the default) the system's, BlueZ. Setting: ZELVO_BLE_BACKEND.
std::string ble_backend();

// The JSON description of the controllers the simulated radio starts with;
// absent when unset. Setting: ZELVO_SIM_DEVICES.
std::optional<std::filesystem::path> sim_devices_file();

}  // namespace zelvo::lib::settings
