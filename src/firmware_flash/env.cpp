/*
 * Builds the USB environment from the system's port list, termios opener and default limits.
 */
#include "firmware_flash/env.hpp"

#include "platform/serial/termios_port.hpp"

namespace zelvo::firmware_flash {

UsbEnv system_env() {
  return UsbEnv{platform::serial::system_enumerator(), platform::serial::termios_opener(), Limits{}};
}

}  // namespace zelvo::firmware_flash
