#pragma once

// The device command wrappers: each delivers one command text (fixed, or built
// from its checked arguments) through send_ble_command and pushes
// "ble://snapshot" afterwards with a fresh snapshot. An argument check that
// fails sends nothing and emits nothing; ble_provision_lan_key emits only when
// its send succeeded.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "device_service/device_service.hpp"
#include "platform/common/result.hpp"

namespace zelvo::device_service {

// "GET_SYSTEM".
asio::awaitable<Result<BleScanSnapshot>> read_ble_system(DeviceService service, std::string device_id);

// "CLEAR_CREDENTIALS".
asio::awaitable<Result<BleScanSnapshot>> ble_iot_clear_credentials(DeviceService service, std::string device_id);

// START_IOT_PROVISIONING:{"ts":N}, N the whole seconds of `now` since 1970.
asio::awaitable<Result<BleScanSnapshot>> ble_iot_start_provisioning(
    DeviceService service, std::string device_id,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// SET_HARDWARE_TOKEN:{"token":…} for a token of 8 to 128 characters from "!"
// to "~"; refused before anything is sent otherwise.
asio::awaitable<Result<BleScanSnapshot>> ble_set_hardware_token(DeviceService service, std::string device_id,
                                                                std::string token);

// The LAN side's key normaliser (lives outside the device service).
using NormalizeLanKey = Result<std::string> (*)(std::optional<std::string_view> key_b64);

// SET_LAN_KEY:{"key":…} with the key `normalize` makes of `key_b64` (a new
// random one when none). Answers the normalised key once the device took it
// (the send succeeded), whatever connection state the returned snapshot shows.
asio::awaitable<Result<std::string>> ble_provision_lan_key(DeviceService service, std::string device_id,
                                                           std::optional<std::string> key_b64,
                                                           NormalizeLanKey normalize);

// OTA_BEGIN_URL:{"sha256":…,"size":N,"url":…,"variant":…}, values unchecked.
asio::awaitable<Result<BleScanSnapshot>> ble_ota_begin_url(DeviceService service, std::string device_id,
                                                           std::string url, std::string variant, std::string sha256,
                                                           std::uint64_t size);

}  // namespace zelvo::device_service
