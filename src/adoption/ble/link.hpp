#pragma once

// The Bluetooth groundwork of the adoption flows: one controller found and
// connected by its peripheral id, a characteristic looked up, one notification
// awaited. Nothing here keeps state; the link belongs to the caller.

#include "platform/ble/central.hpp"
#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace zelvo::adoption::ble {

using Duration = std::chrono::steady_clock::duration;

struct Limits {
  // How long the scan runs before the adapter's peripherals are listed.
  Duration scan_window = std::chrono::seconds(3);
  Duration connect = std::chrono::seconds(15);
  Duration discovery = std::chrono::seconds(10);
};

inline constexpr std::string_view kConnectTimedOut =
    "Connect timed out. The device may be out of range or connected elsewhere.";
inline constexpr std::string_view kDiscoveryStalled = "Service discovery stalled. Try again.";
inline constexpr std::string_view kStreamClosed = "notification stream closed unexpectedly";

class ScanSharing;

// A connected, discovered peripheral and whether this call brought the link up.
// A link that was up already belongs to someone else (the device service) and
// is not the caller's to take down.
struct Link {
  std::shared_ptr<platform::ble::Peripheral> peripheral;
  bool opened = false;
};

// Scans for the secure service, picks the peripheral whose id is exactly
// `peripheral_id` (an empty id is refused before any scan: adoption must reach the
// device the user chose, never merely the first one listed), connects it unless
// it already is, and discovers its services. Only a limit running out
// disconnects; a stack error leaves the peripheral as it is. With `sharing`, the
// scan window leaves the user's scan running (scan.hpp).
asio::awaitable<Result<Link>> open_link(std::shared_ptr<platform::ble::Adapter> adapter, std::string peripheral_id,
                                        Limits limits = {}, std::shared_ptr<ScanSharing> sharing = nullptr);

// open_link without the ownership of the link.
asio::awaitable<Result<std::shared_ptr<platform::ble::Peripheral>>> connect_and_discover(
    std::shared_ptr<platform::ble::Adapter> adapter, std::string peripheral_id, Limits limits = {},
    std::shared_ptr<ScanSharing> sharing = nullptr);

// The first discovered characteristic, of any service, with this UUID, or
// "characteristic {uuid} not found".
Result<platform::ble::Characteristic> require_char(const platform::ble::Peripheral& peripheral,
                                                   std::string_view uuid);

// The value of the first notification of `uuid`; notifications of other
// characteristics are dropped. One deadline covers the whole call, however many
// other notifications arrive. The stream must outlive the call.
asio::awaitable<Result<Bytes>> wait_for_notify(platform::ble::NotificationStream& stream, Duration timeout,
                                               std::string uuid);

// "timeout waiting for notify on {uuid}"
std::string notify_timeout_message(std::string_view uuid);

}  // namespace zelvo::adoption::ble
