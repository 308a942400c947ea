#pragma once

// Taking a device out of the managed set: the link is dropped, everything held
// about it goes, its session returns to "adopt" and the managed-device file is
// rewritten.

#include <asio/awaitable.hpp>
#include <string>

#include "device_service/device_service.hpp"
#include "platform/common/result.hpp"

namespace zelvo::device_service {

// Disconnects the device when the adapter reports it connected (Bluetooth
// errors are ignored: the device is unmanaged anyway), then, in one state
// change, unmanages it, bumps its connection generation so a running listener
// stops, and drops its listener, channel, session, PIN, reply-buffer, upload and
// connecting marks. Its reply routes, send lock and enrollment key stay. A
// failed write of the managed-device file stays visible in the last event after
// the removal sentence. No event: the command emits.
asio::awaitable<Result<BleScanSnapshot>> unmanage_ble_device(DeviceService service, std::string device_id);

// "Device {label} has been removed from managed devices."
std::string removed_from_managed(std::string_view label);

}  // namespace zelvo::device_service
