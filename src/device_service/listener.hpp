#pragma once

// The notification listener: one task per connected device that reads the
// peripheral's notification stream for as long as the link lives and applies
// each notification under the state lock. Given the Session characteristic it
// first starts the device's secure session (Session::Start), then reports ready.
// It stops when its stream ends or the device gets a newer connection
// generation; a listener of an older link never removes what a newer one set.

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device_service/legacy_notifications.hpp"
#include "device_service/state.hpp"
#include "platform/ble/central.hpp"
#include "platform/common/result.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/shell/shell.hpp"

namespace zelvo::device_service {

class DeviceService;

// Sent once the listener has started (its Session::Start answered, refused or
// timed out) and waits for notifications; dropped unsent when it ends before.
using ListenerReady = platform::runtime::OneShotReceiver<bool>;

// Registers and starts the device's listener unless one is registered: then
// nothing is started and no signal is returned.
Result<std::optional<ListenerReady>> spawn_notification_listener_if_needed(
    const DeviceService& service, std::shared_ptr<platform::ble::Peripheral> peripheral, std::string device_id,
    std::optional<platform::ble::Characteristic> session_characteristic, const asio::any_io_executor& executor);

// A front-end event a notification gave rise to ("iot-event", "ota-progress").
// The caller emits these after it has released the state lock, in order.
struct DeviceEvent {
  std::string name;
  platform::shell::Json payload;
  friend bool operator==(const DeviceEvent&, const DeviceEvent&) = default;
};

struct AppliedNotification {
  // A Command frame, delivered to its route or discarded: no snapshot follows it.
  bool command_frame = false;
  // A Session frame that opened and decoded, carrying result 0.
  bool session_accepted = false;
  std::vector<DeviceEvent> events;
  // A MessagePack reply its status word finished, still to be converted once
  // the state lock is released (finish_msgpack_reply completes it).
  std::optional<MsgpackReplyToConvert> msgpack_reply;
};

// One notification of the device, under the state lock: sealed frames are
// opened with the held channel, Command and Session frames handed to their
// routes, device events turned into front-end events, legacy status and data
// given to the legacy handlers. Never waits.
AppliedNotification apply_notification(BleServiceState& state, const std::string& device_id,
                                       const platform::ble::Notification& notification,
                                       std::size_t legacy_reply_bytes);

// Clean-up of a listener that stops for a reason the user should see: the
// device's registration, marks, channel and pending legacy reply are dropped
// and the last event names the device and the reason.
void finish_notification_listener(BleServiceState& state, const std::string& device_id, std::string_view reason);

// Stores a completed secure reply to the request numbered `seq` in the
// device's session, and ends that request (never one sent after it).
void stash_v1_response(BleServiceState& state, const std::string& device_id, std::uint64_t seq,
                       const std::string& command_text, const std::string& payload_text);

// The device's connection generation; an absent entry counts as 0.
std::uint64_t connection_generation(const BleServiceState& state, const std::string& device_id);

// The session's name, else the device id.
std::string device_label(const BleServiceState& state, const std::string& device_id);

}  // namespace zelvo::device_service
