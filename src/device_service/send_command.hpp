#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "device_service/device_service.hpp"
#include "platform/common/result.hpp"

namespace zelvo::device_service {

// Sends one command text to a device over whichever route its wording and the
// device's link call for (secure request, staged upload, DMX real-time, legacy
// write, legacy staged upload). Answers the snapshot taken with the send's last
// state change, or the send's failure text; it emits no event itself (the
// commands around it push "ble://snapshot" afterwards).
asio::awaitable<Result<BleScanSnapshot>> send_ble_command(DeviceService service, std::string device_id,
                                                           std::string command_text);

}  // namespace zelvo::device_service
