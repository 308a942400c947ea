#pragma once

#include <memory>

#include "platform/ble/central.hpp"

namespace zelvo::lib {

// The central of the setting ZELVO_BLE_BACKEND: with "sim" the simulated radio
// (default link timing) holding the controllers of ZELVO_SIM_DEVICES (a file
// that cannot be used gives one stderr line and no controllers; with
// ZELVO_SIM_LAN_MOVES set, discovery finds those that joined WiFi); otherwise the
// system's: BlueZ on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set).
std::shared_ptr<platform::ble::Central> central_from_settings();

// A central that finds no Bluetooth adapter.
std::shared_ptr<platform::ble::Central> central_without_adapter();

}  // namespace zelvo::lib
