#pragma once

// The controller's DeviceInfo record (CBOR, readable on the open link) and the
// check of the pairing generation it announces.

#include "platform/ble/central.hpp"
#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zelvo::adoption::ble {

// The pairing generation this application speaks: the secure channel with
// enrollment.
inline constexpr std::uint8_t kSupportedAuthModel = 3;

struct DeviceInfoData {
  std::string model;
  std::string hw_rev;
  std::string fw_ver;
  std::string serial;   // the enrollment store's key
  std::string prov_id;  // lowercase hex of the byte string
  std::string region;
  std::uint64_t caps = 0;
  std::uint8_t auth_model = 0;  // pairing generation; out of range reads as 0

  bool operator==(const DeviceInfoData&) const = default;
};

// Reads the DeviceInfo characteristic and decodes it.
asio::awaitable<Result<DeviceInfoData>> read_device_info(platform::ble::Peripheral& peripheral);

// The same within `limit`, for callers that hold a lock or owe an answer in
// time: a hung read fails with "read DeviceInfo: timed out after {ms} ms". The
// read owns its peripheral, so the limit may abandon it.
asio::awaitable<Result<DeviceInfoData>> read_device_info_within(std::shared_ptr<platform::ble::Peripheral> peripheral,
                                                                std::chrono::steady_clock::duration limit);

// One CBOR map with text keys; bytes after it are ignored. Entries are applied
// in map order, so of repeated keys the last one of the expected type wins;
// unknown keys and values of another type are skipped, nested values included.
Result<DeviceInfoData> parse_device_info_cbor(ByteView bytes);

// nullopt for the supported generation, else the text the front end shows
// (it recognises both prefixes).
std::optional<std::string> auth_model_refusal(std::uint8_t auth_model);

}  // namespace zelvo::adoption::ble
