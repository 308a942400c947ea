#pragma once

// Quick commands: one write of a command text to a device that is already
// connected, as fast as possible and without waiting for a reply (the front end
// switches outputs with them). No connect, discovery, unlock, reply route or
// send lock; no last-event sentence, no event: the state changes only by the
// write's number and end.

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "device_service/device_service.hpp"
#include "platform/common/result.hpp"

namespace zelvo::device_service {

// The legacy command characteristic, when the device has one, gets the trimmed
// text (without response whenever it allows that), bounded by
// limits().quick_write. Otherwise a name with an opcode goes as one request
// frame on the secure Command characteristic, sealed with the held channel (in
// the clear without one), sealed and written under the device's ordering lock
// and bounded by the same limit. A command that carries a secret is refused
// when it would go in the clear to a device that offers the secure service and
// whose enrollment key is stored. Failure texts never show a secret.
// Answers the number the write took and its command word once it was handed
// over (its end, `sent`); a legacy controller's status for it, should one
// come, is recorded as a second end of that number.
asio::awaitable<Result<SentCommand>> send_ble_command_quick(DeviceService service, std::string device_id,
                                                            std::string command_text);

inline constexpr std::string_view kQuickNoAdapter = "No system BLE adapter available for quick command.";

}  // namespace zelvo::device_service
