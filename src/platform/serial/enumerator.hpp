#pragma once

// The system's list of serial ports with the USB identity of the USB ones.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/common/result.hpp"

namespace zelvo::platform::serial {

enum class Transport { native, usb, bluetooth, other };

struct PortRecord {
  std::string path;
  Transport transport = Transport::other;
  // Only meaningful for Transport::usb.
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::string> product;
};

class Enumerator {
 public:
  virtual ~Enumerator() = default;
  // Every serial port the system knows, in the system's order.
  virtual Result<std::vector<PortRecord>> list() = 0;
};

using EnumeratorPtr = std::shared_ptr<Enumerator>;

// The system's ports through libserialport (sysfs on Linux, IOKit on macOS).
EnumeratorPtr system_enumerator();

}  // namespace zelvo::platform::serial
