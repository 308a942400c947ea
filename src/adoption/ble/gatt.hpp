#pragma once

// The secure-protocol GATT service: every characteristic is the service UUID
// with its last byte replaced by the characteristic's number.

#include <string_view>

namespace zelvo::adoption::ble::gatt {

inline constexpr std::string_view kService = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00";
inline constexpr std::string_view kDeviceInfo = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b01";
inline constexpr std::string_view kSession = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b03";
inline constexpr std::string_view kCommand = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b04";
inline constexpr std::string_view kEvent = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b05";
inline constexpr std::string_view kDeviceMgmt = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b06";
inline constexpr std::string_view kDiagnostics = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b07";
inline constexpr std::string_view kAuth = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b09";
inline constexpr std::string_view kSecureChannel = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b0a";

}  // namespace zelvo::adoption::ble::gatt
