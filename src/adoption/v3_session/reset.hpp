#pragma once

// The factory reset of an adopted controller over the device service's own
// link and secure channel, and what this computer then forgets of it: the
// enrollment key, the per-device file cache and the managed-device entry.

#include "device_service/device_service.hpp"
#include "platform/ble/central.hpp"
#include "platform/common/result.hpp"

#include <asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::adoption::v3_session {

inline constexpr std::string_view kResetNoAdapter = "No BLE adapter available.";
inline constexpr std::string_view kResetNeedsChannel =
    "Connect and pair with the device before resetting it \u2014 the reset command must be sent over a secure "
    "channel.";
inline constexpr std::string_view kNoDeviceMgmt = "DeviceMgmt characteristic not found on this device.";

// "Device {id} is not connected."
std::string not_connected_message(std::string_view peripheral_id);

// The first peripheral whose id is exactly `peripheral_id`: no trimming, no case
// folding, no partial match.
std::shared_ptr<platform::ble::Peripheral> match_peripheral_id(
    const std::vector<std::shared_ptr<platform::ble::Peripheral>>& peripherals, std::string_view peripheral_id);

// The DeviceInfo serial read over the existing link within the service's
// device_info_read limit; none, silently, on every failure on the way (the
// limit included) and for an empty serial.
asio::awaitable<std::optional<std::string>> device_serial(device_service::DeviceService service,
                                                          std::string peripheral_id);

// Seals the Reset frame with the device's held channel (advancing its send
// counter) and writes it to DeviceMgmt with response, both in one turn of the
// device's ordering lock and the write within the secure-write limit (no reply
// is read); only after a successful write drops the channel and the device's
// authorised and session marks.
asio::awaitable<Status> factory_reset_device(device_service::DeviceService service, std::string peripheral_id);

// The serial first, then the reset; only once the Reset is written are the
// key, the cache file (under `data_dir` when it is known; removed under the
// cache file's lock) and the managed entry forgotten, and nothing after the
// write can make the command fail. No event.
asio::awaitable<Status> adoption_reset_device(device_service::DeviceService service, std::string peripheral_id,
                                              std::optional<std::filesystem::path> data_dir);

}  // namespace zelvo::adoption::v3_session
