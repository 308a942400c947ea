#pragma once

// What the USB operations reach the system through: the port list, the way a
// port is opened, and the time limits. Tests put a simulated controller behind
// the first two and pass short limits.

#include "firmware_flash/limits.hpp"
#include "platform/serial/enumerator.hpp"
#include "platform/serial/port.hpp"

namespace zelvo::firmware_flash {

struct UsbEnv {
  platform::serial::EnumeratorPtr enumerator;
  platform::serial::PortOpener open_port;
  Limits limits;
};

// The system's ports (libserialport listing, termios ports) and default limits.
UsbEnv system_env();

}  // namespace zelvo::firmware_flash
