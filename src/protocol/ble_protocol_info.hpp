#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace zelvo::protocol {

struct BleCharacteristicInfo {
  std::string name;
  std::string uuid;
  std::string role;

  bool operator==(const BleCharacteristicInfo&) const = default;
};

struct BleProtocolCommand {
  std::string name;
  std::string category;
  std::string payload_shape;
  bool chunked_response = false;

  bool operator==(const BleProtocolCommand&) const = default;
};

// The description of the secure Bluetooth protocol handed to the front end. It
// describes and drives nothing: framing, opcodes and reassembly live in
// adoption::framing and v1_transport, and where this text differs from them
// (it lists SET_IOT_CREDS_*, omits some opcodes, stops at result code 14,
// names older characteristics) the catalogue is still returned as it is,
// because the front end reads it as it is.
struct BleProtocolInfo {
  std::string service_uuid;
  std::vector<BleCharacteristicInfo> characteristics;
  std::vector<BleProtocolCommand> commands;
  std::vector<std::string> statuses;
  std::vector<std::string> chunked_responses;
  std::vector<std::string> completion_markers;
  std::string command_format;
  std::vector<std::string> pairing_flow;
  std::vector<std::string> session_notes;

  bool operator==(const BleProtocolInfo&) const = default;
};

BleCharacteristicInfo characteristic(std::string_view name, std::string_view uuid,
                                     std::string_view role);
BleProtocolCommand command(std::string_view name, std::string_view category,
                           std::string_view payload_shape, bool chunked_response);

// A new catalogue on every call. Never fails.
BleProtocolInfo ble_protocol_info();

// The JSON forms the front end reads: camelCase keys in field order. Compact
// text is platform::json::dump_record of the result.
platform::json::Record to_json(const BleCharacteristicInfo& info);
platform::json::Record to_json(const BleProtocolCommand& command);
platform::json::Record to_json(const BleProtocolInfo& info);

}  // namespace zelvo::protocol
