#pragma once

// The secure unlock of a controller that speaks the binary protocol: over a
// fresh secure channel, prove that this computer holds the device's enrollment
// key, and keep the channel for the rest of the link. The channel lookup hands
// that channel to everything that seals or opens frames for the device.

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "device_service/state.hpp"
#include "platform/ble/central.hpp"
#include "platform/common/result.hpp"

namespace zelvo::device_service {

class DeviceService;

inline constexpr std::string_view kNoEnrollmentKey =
    "no enrollment key on this machine \u2014 put the device in pairing mode and pair it again";
inline constexpr std::string_view kNoLongerRecognised =
    "the device no longer recognises this computer \u2014 pair it again";
inline constexpr std::string_view kChannelNotStored = "BLE state lock poisoned";

// Unlocks the device unless a channel is already held (then it only renews the
// authorised mark). Never fails: the outcome is the state it leaves, a channel
// in `v3_channels` and the id in `v3_authorized`, or neither of them nor the
// session-established mark, with one line on standard error saying why.
//
// A device that refuses the proof keeps its stored key: the refusal comes from
// whatever peripheral answered, and only pairing again replaces a key.
asio::awaitable<void> ensure_v1_unlocked(DeviceService service, std::shared_ptr<platform::ble::Peripheral> peripheral,
                                         std::string device_id);

// The device's held channel, a second handle on the same one; null when none is
// held (a line on standard error lists the devices that hold one). An unusable
// state is an error, never "none held": a frame must not go out in the clear
// because the lookup failed.
Result<std::shared_ptr<LockedSecureChannel>> v3_channel(const DeviceService& service, const std::string& device_id);

}  // namespace zelvo::device_service
