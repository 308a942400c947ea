#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::models {

// Records keep their keys in field order on the way to the page.
using Json = nlohmann::ordered_json;

enum class BleDeviceStatus { adopt, managed };
enum class BleConnectionState { disconnected, connecting, connected };

std::string_view to_text(BleDeviceStatus status);
std::string_view to_text(BleConnectionState state);

// Who ended a command: the controller itself, or the reason it was given up.
enum class EndCause { device, replaced, link, timeout, refused, oversized, unreadable, sent, removed };

std::string_view to_text(EndCause cause);

// A command as it was sent: the number it took (one application-wide
// sequence, never reused while the application runs) and its word.
struct SentCommand {
  std::uint64_t seq = 0;
  std::string command;

  friend bool operator==(const SentCommand&, const SentCommand&) = default;
};

// How a command ended: its number and word, whether the device took it, who
// ended it, and why not (or the device's ERROR) when it did not. A plain
// acknowledgement has no detail.
struct CommandEnd {
  std::uint64_t seq = 0;
  std::string command;
  bool ok = false;
  EndCause cause = EndCause::device;
  std::string detail;

  friend bool operator==(const CommandEnd&, const CommandEnd&) = default;
};

Json to_json(const SentCommand& sent);
Json to_json(const CommandEnd& end);

// One Bluetooth device as the front end sees it. Its JSON form always carries
// all 27 keys, an absent optional value as null. The last six (the counts, the
// ends, the pending command's number and the last reply's) are kept by the
// device service by device id and copied in when a snapshot is taken, so a
// rebuilt session never starts them again: replyCount lets the page tell a
// new reply from the previous one when both are equal text, and the numbered
// ends let it wait for the end of its own command, also one that answers with
// a bare OK or ERROR and records no reply.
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
  std::uint64_t reply_count = 0;
  std::uint64_t end_count = 0;
  std::optional<CommandEnd> last_end{};
  std::optional<SentCommand> pending{};
  std::optional<std::uint64_t> last_response_seq{};
  std::vector<CommandEnd> recent_ends{};  // oldest first

  // The name when it has one, else the device id: how sentences and log lines
  // name a device.
  const std::string& label() const { return name ? *name : device_id; }

  friend bool operator==(const BleDeviceSession&, const BleDeviceSession&) = default;
};

Json to_json(const BleDeviceSession& session);

}  // namespace zelvo::models
