#pragma once

// Link preparation: a peripheral the service has found becomes a usable link —
// connected, services discovered, notifications subscribed, the secure channel
// unlocked, the notification listener running and the secure session started.
// On a live link whose listener runs and whose session was started it only
// re-subscribes, so it can run before every command. Nothing here retries.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "device_service/known_devices.hpp"
#include "platform/ble/central.hpp"
#include "platform/common/result.hpp"

namespace zelvo::device_service {

class DeviceService;

inline constexpr std::string_view kConnectTimedOut =
    "Connect attempt timed out after 15 s; pending connection cancelled. The device may still be rebooting \u2014 it "
    "will be retried on the next scan cycle.";
inline constexpr std::string_view kDiscoveryTimedOut =
    "Secure session could not be established \u2014 the device rejected the pairing, most likely because the PIN was "
    "incorrect. Try again and enter the device's PIN carefully. (If the device was previously paired to this Mac, "
    "also Forget it in System Settings \u2192 Bluetooth.)";
inline constexpr std::string_view kSessionNotStarted =
    "Secure session could not be established. If macOS asked for a pairing PIN, it was likely entered incorrectly "
    "\u2014 remove the device in System Settings \u2192 Bluetooth, then try again and enter the device's PIN "
    "carefully.";
inline constexpr std::string_view kDeviceNeedsPin =
    "This device is locked and could not be unlocked automatically. Enter its PIN to reconnect it.";

struct PreparedLink {
  ResolvedCharacteristics characteristics;
  bool notifications_subscribed = false;
};

// Only the limits running out disconnect the peripheral; every other failure
// leaves it as it is. One preparation of a device runs at a time; a second
// caller waits for the first to end.
asio::awaitable<Result<PreparedLink>> prepare_connected_peripheral(
    DeviceService service, std::shared_ptr<platform::ble::Peripheral> peripheral);

// Subscribes the secure pair (and the legacy pair alongside when present,
// whose errors are dropped), or else the legacy pair. False when the
// characteristics hold neither pair; nothing is then subscribed.
asio::awaitable<Result<bool>> subscribe_to_notifications(DeviceService service,
                                                         std::shared_ptr<platform::ble::Peripheral> peripheral,
                                                         ResolvedCharacteristics characteristics);

// One Session::Start exchange on a link the listener already reads: sealed
// with the held channel, in the clear when the device holds none.
asio::awaitable<Status> establish_v1_session(DeviceService service,
                                             std::shared_ptr<platform::ble::Peripheral> peripheral,
                                             std::string device_id);

// Records that a Session::Start sent on connection generation `generation` was
// answered with result 0; a mark of a newer generation is kept.
void mark_session_started(const DeviceService& service, const std::string& device_id, std::uint64_t generation);

// The device's Session::Start was answered with result 0 on its current
// connection generation.
bool session_started_on_current_link(const DeviceService& service, const std::string& device_id);

// Throws away the secure session built on a live link (channel, authorisation,
// listener registration, session mark) but the connection itself, and moves the
// device to a new connection generation; the next preparation rebuilds it.
void abandon_live_session(const DeviceService& service, const std::string& device_id);

}  // namespace zelvo::device_service
