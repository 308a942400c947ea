#pragma once

// Time limits of the USB console and the ROM-bootloader flasher. Every one is a
// field with the value used against real controllers; tests pass short ones.

#include <chrono>

namespace zelvo::firmware_flash {

using Millis = std::chrono::milliseconds;

struct Limits {
  // Console dialogue: the pause after opening before the input is discarded and
  // the request goes out, how long a reply may take, how often the request is
  // repeated, and one read's wait.
  Millis console_settle{400};
  Millis console_reply{6000};
  Millis console_resend{800};
  Millis console_read{250};

  // Classic auto-reset: how long EN is held low, then how long IO0 stays low
  // after EN is released so the ROM samples it.
  Millis reset_hold{100};
  Millis reset_boot_hold{50};
  // USB-Serial/JTAG reset: the pause after each step of the sequence.
  Millis usb_jtag_step{100};
  // Resets tried before giving up, and SYNC requests per reset.
  int connect_attempts = 7;
  int sync_tries = 5;
  // One SYNC's reply.
  Millis sync_reply{100};
  // Any other command's reply, and the floor of the size-scaled limits below.
  Millis command_reply{3000};
  // After the baud-rate change, before the line is used again.
  Millis baud_settle{50};
  // Erasing before a write, writing one block, and the flash's MD5: per MiB.
  Millis erase_per_mib{30000};
  Millis write_per_mib{40000};
  Millis md5_per_mib{8000};
  // How long EN is held low for the reset into the new firmware.
  Millis hard_reset_hold{100};
};

}  // namespace zelvo::firmware_flash
