#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::models {

// Records keep their keys in field order on the way to the page.
using Json = nlohmann::ordered_json;

enum class BleDeviceStatus { adopt, managed };
enum class BleConnectionState { disconnected, connecting, connected };

std::string_view to_text(BleDeviceStatus status);
std::string_view to_text(BleConnectionState state);

// How a command ended: its word, whether the device took it, and why not (or
// the device's ERROR) when it did not. A plain acknowledgement has no detail.
struct CommandEnd {
  std::string command;
  bool ok = false;
  std::string detail;

  friend bool operator==(const CommandEnd&, const CommandEnd&) = default;
};

// One Bluetooth device as the front end sees it. Its JSON form always carries
// all 24 keys, an absent optional value as null. replyCount lets the page tell
// a new reply from the previous one when both are equal text: controllers
// answer identical files with identical bytes. endCount and lastEnd, after it,
// let the page wait for the end of its own command, also one that answers
// with a bare OK or ERROR and records no reply.
struct BleDeviceSession {
  std::string device_id{};
  std::optional<std::string> name{};
  BleDeviceStatus status = BleDeviceStatus::adopt;
  BleConnectionState connection_state = BleConnectionState::disconnected;
  bool service_discovered = false;
  std::uint32_t characteristic_count = 0;
  bool command_characteristic_ready = false;
  bool data_characteristic_ready = false;
  bool status_characteristic_ready = false;
  bool notifications_subscribed = false;
  bool v1_command_characteristic_ready = false;
  bool v1_event_characteristic_ready = false;
  std::optional<std::string> pending_command{};
  std::optional<std::string> buffered_response_kind{};
  std::optional<std::string> last_response_command{};
  std::optional<std::string> last_response_payload{};
  std::optional<std::int32_t> last_seen_rssi{};
  std::optional<std::string> early_data_payload{};
  bool early_ok = false;
  std::string protocol_format = "json";
  bool is_adoption_protocol = false;
  // Raised by every recorded reply; never lowered while the session lives.
  std::uint64_t reply_count = 0;
  // Raised once by every command that ends, answered or not; never lowered
  // while the session lives.
  std::uint64_t end_count = 0;
  std::optional<CommandEnd> last_end{};

  // The name when it has one, else the device id: how sentences and log lines
  // name a device.
  const std::string& label() const { return name ? *name : device_id; }

  friend bool operator==(const BleDeviceSession&, const BleDeviceSession&) = default;
};

// The one way a completed (or progress) reply is recorded in a session: the
// command it answers, its text (absent for a bare acknowledgement), and one
// more on the reply count.
void record_reply(BleDeviceSession& session, std::string command, std::optional<std::string> payload);

// The one way a command's end is recorded: once per command, whether it ended
// with its reply, the device's OK or ERROR, a refusal, a failure or a limit.
// A progress reply does not end its command.
void record_end(BleDeviceSession& session, std::string command, bool ok, std::string detail = {});

Json to_json(const BleDeviceSession& session);

}  // namespace zelvo::models
