#pragma once

// One command text as a single secure request on the device's Command
// characteristic, and its reply.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "device_service/device_service.hpp"
#include "platform/ble/central.hpp"
#include "platform/common/result.hpp"

namespace zelvo::device_service {

// Under the device's send lock: builds the request from the command text,
// seals it with the held channel (in the clear when none is held, except that a
// secret never goes in the clear to an enrolled device), writes it and waits
// limits().secure_reply for the reply, which ends up as the session's last
// reply. `command_name` is the upper-cased name routing took from the text.
asio::awaitable<Result<BleScanSnapshot>> send_ble_command_v1(DeviceService service, std::string device_id,
                                                             std::string command_name, std::string command_text,
                                                             std::shared_ptr<platform::ble::Peripheral> peripheral,
                                                             platform::ble::Characteristic command_characteristic,
                                                             std::uint8_t opcode);

// Why a command carrying a secret must not be written to the device now: it
// offers the secure service, its enrollment key is stored on this computer and
// no channel is held. None when it may go. A key store that cannot be read, or
// a DeviceInfo that cannot be, counts as a stored key: the secret stays home.
// Whether this computer holds an enrollment key for the device, its identity
// read within `limit`. An identity that cannot be read in time, or a key store
// that cannot be read, answers yes: a secret must not go out in the clear on a
// guess.
asio::awaitable<bool> enrollment_key_stored(std::shared_ptr<platform::ble::Peripheral> peripheral,
                                            Limits::Duration limit);

// The check's DeviceInfo read is bounded by limits().device_info_read.
asio::awaitable<Result<std::optional<std::string>>> secret_refusal(
    DeviceService service, std::shared_ptr<platform::ble::Peripheral> peripheral, std::string device_id,
    std::string command_name);

}  // namespace zelvo::device_service
