#pragma once

// The Bluetooth adoption commands: probe a controller's pairing generation,
// adopt it (enrollment, key stored, device managed), list adoption candidates,
// and check that a stored key still unlocks it. Each works on a link and a
// secure channel of its own, apart from the device service's connections; it
// takes only the adapter (and the user's scan state, so its filtered scans
// leave that scan running) from the service, and adopt_v3 reports a success back.
//
// A command takes down only a link it brought up itself: a link that was up
// already belongs to the device service and stays up, on every way out.

#include "adoption/ble/link.hpp"
#include "adoption/ble/scan.hpp"
#include "adoption/v3/messages.hpp"
#include "adoption/v3_session/session.hpp"
#include "device_service/device_service.hpp"
#include "platform/ble/central.hpp"
#include "platform/common/result.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelvo::adoption::v3_session {

inline constexpr std::string_view kNoAdapter = "No BLE adapter available";
inline constexpr std::string_view kNoSerial =
    "Device did not report a serial number, so its credential cannot be stored.";

struct DeviceAuthProbe {
  std::uint8_t auth_model = 0;  // always the supported generation: others are refused
  std::string serial;           // may be empty
  std::string model;

  bool operator==(const DeviceAuthProbe&) const = default;
};

namespace adopt {
struct Enrolled {
  std::uint8_t slot = 0;
  std::string serial;
  bool operator==(const Enrolled&) const = default;
};
// The controller's pairing window is closed.
struct NotPairable {
  std::string serial;
  std::string variant;  // the DeviceInfo model
  bool operator==(const NotPairable&) const = default;
};
// The controller has no free enrollment slot.
struct StoreFull {
  std::string serial;
  bool operator==(const StoreFull&) const = default;
};
}  // namespace adopt
using V3AdoptResult = std::variant<adopt::Enrolled, adopt::NotPairable, adopt::StoreFull>;

// JSON forms, compact, keys in field order: {"authModel","serial","model"};
// {"kind":"enrolled","slot","serial"}, {"kind":"notPairable","serial","variant"},
// {"kind":"storeFull","serial"}; {"kind":"authorized"} / {"kind":"needsEnrollment"}.
nlohmann::ordered_json to_json(const DeviceAuthProbe& probe);
nlohmann::ordered_json to_json(const V3AdoptResult& result);
nlohmann::ordered_json to_json(v3::ProveOutcome outcome);

// Text forms of the log lines: DeviceAuthProbe { auth_model: 3, serial: "A1",
// model: "X1" }, Enrolled { slot: 1, serial: "A1" }, Authorized… and Ok(…) /
// Err("…") around a result. None of them carries a key.
std::string describe(const DeviceAuthProbe& probe);
std::string describe(const V3AdoptResult& result);
std::string describe(v3::ProveOutcome outcome);
template <class T>
std::string describe(const Result<T>& result) {
  return result ? "Ok(" + describe(*result) + ")" : "Err(\"" + result.error() + "\")";
}

// The store failed after the controller had enrolled this computer: the
// controller holds a slot for a key nobody has, which only a reset of its
// pairing frees.
std::string key_not_kept_message(std::string_view store_error, std::uint8_t slot);

// The limits of the commands' own links.
struct CommandLimits {
  ble::Limits link;
  Limits reply;
  // The DeviceInfo read on the command's own link.
  std::chrono::steady_clock::duration device_info = std::chrono::seconds(5);
};
CommandLimits command_limits(const device_service::Limits& limits);

// The user's scan as the device service runs it, for the filtered windows.
std::shared_ptr<ble::ScanSharing> scan_sharing(const device_service::DeviceService& service);

// --- The sequences, on an adapter

// Connects, reads DeviceInfo, takes down the link it opened, then refuses other
// generations.
asio::awaitable<Result<DeviceAuthProbe>> probe_device_auth(std::shared_ptr<platform::ble::Adapter> adapter,
                                                           std::string peripheral_id, CommandLimits limits = {},
                                                           std::shared_ptr<ble::ScanSharing> sharing = nullptr);

// Connects, reads DeviceInfo, opens a channel and enrolls; stores the key under
// the serial. A closed pairing window and a full enrollment store are results.
// `channel_opened`, when given, is set once a ChannelOpen request is sent.
asio::awaitable<Result<V3AdoptResult>> adopt_v3(std::shared_ptr<platform::ble::Adapter> adapter,
                                                std::string peripheral_id, CommandLimits limits = {},
                                                std::shared_ptr<ble::ScanSharing> sharing = nullptr,
                                                bool* channel_opened = nullptr);

// Connects, reads DeviceInfo, and proves the stored key over a fresh channel;
// no key stored is NeedsEnrollment without a handshake. A controller that
// refuses the key answers NeedsEnrollment too, and the key stays in the store:
// the refusal comes from whatever peripheral answered under that id, and only
// pairing again replaces a key.
// `channel_opened` as for adopt_v3.
asio::awaitable<Result<v3::ProveOutcome>> unlock_v3(std::shared_ptr<platform::ble::Adapter> adapter,
                                                    std::string peripheral_id, CommandLimits limits = {},
                                                    std::shared_ptr<ble::ScanSharing> sharing = nullptr,
                                                    bool* channel_opened = nullptr);

// --- The commands, with the device service's adapter, scan state and limits,
// and their log lines on standard error

asio::awaitable<Result<DeviceAuthProbe>> probe_device_auth(device_service::DeviceService service,
                                                           std::string peripheral_id);

// On Enrolled the device is marked adopted (with the label unless it is empty;
// a failure to mark is ignored) and a snapshot is emitted. Adopt and unlock
// throw away the device service's secure session on the link only when they
// sent a ChannelOpen, which replaced the service's channel on the controller.
asio::awaitable<Result<V3AdoptResult>> adopt_v3(device_service::DeviceService service, std::string peripheral_id,
                                                std::string peer_label);

// `timeout_secs` absent: 4.
asio::awaitable<Result<std::vector<ble::AdoptionCandidate>>> adoption_scan(
    device_service::DeviceService service, std::optional<std::uint64_t> timeout_secs);

asio::awaitable<Result<v3::ProveOutcome>> unlock_v3(device_service::DeviceService service, std::string peripheral_id);

}  // namespace zelvo::adoption::v3_session
