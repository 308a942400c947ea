#pragma once

// SLIP framing (RFC 1055) as the ESP32 ROM bootloader speaks it: every packet
// sits between two END bytes, with END and ESC inside it escaped.

#include <cstdint>
#include <optional>

#include "platform/common/bytes.hpp"

namespace zelvo::firmware_flash::slip {

inline constexpr std::uint8_t kEnd = 0xC0;
inline constexpr std::uint8_t kEsc = 0xDB;
inline constexpr std::uint8_t kEscEnd = 0xDC;
inline constexpr std::uint8_t kEscEsc = 0xDD;

// END, the escaped packet, END.
Bytes encode(ByteView packet);

// Collects packets from a byte stream. Bytes outside a frame (a boot banner, line
// noise) are dropped; an empty frame (two END bytes in a row) yields nothing.
class Decoder {
 public:
  // The packet that `byte` completes, if any.
  std::optional<Bytes> feed(std::uint8_t byte);
  void reset();

 private:
  bool in_frame_ = false;
  bool escaped_ = false;
  Bytes packet_;
};

}  // namespace zelvo::firmware_flash::slip
