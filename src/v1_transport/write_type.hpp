#pragma once

// How a command text is written to the legacy command characteristic.

#include <cstdint>
#include <string_view>

namespace zelvo::v1_transport {

// GATT characteristic property bits.
inline constexpr std::uint8_t kPropertyWriteWithoutResponse = 0x04;
inline constexpr std::uint8_t kPropertyWrite = 0x08;

// A command goes without response only when the characteristic offers nothing
// else: a controller that acknowledges writes gets the acknowledged kind.
constexpr bool legacy_writes_without_response(std::uint8_t properties) {
  return (properties & kPropertyWriteWithoutResponse) != 0 && (properties & kPropertyWrite) == 0;
}

// A quick command takes the faster kind whenever it is offered.
constexpr bool quick_writes_without_response(std::uint8_t properties) {
  return (properties & kPropertyWriteWithoutResponse) != 0;
}

// "without-response" or "with-response", as the messages name the write.
constexpr std::string_view write_type_text(bool without_response) {
  return without_response ? "without-response" : "with-response";
}

}  // namespace zelvo::v1_transport
