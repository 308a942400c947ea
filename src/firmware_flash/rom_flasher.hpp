#pragma once

// Our ESP32 ROM-bootloader flasher: resets a controller into its ROM loader over
// the USB serial port, talks the ROM's serial protocol, writes a compressed
// image, checks it with the flash's MD5 and resets into the new firmware.
//
// It talks to the ROM itself; the vendor's RAM stub flasher (faster writes,
// larger blocks) is not part of this build.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "firmware_flash/limits.hpp"
#include "firmware_flash/rom_protocol.hpp"
#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"
#include "platform/serial/port.hpp"

namespace zelvo::firmware_flash {

inline constexpr std::uint32_t kRomBaud = 115200;
inline constexpr std::uint32_t kFlashBaud = 921600;
inline constexpr std::uint16_t kEspressifVid = 0x303A;

// How DTR and RTS reach the chip: through the two-transistor auto-reset circuit
// of a USB-to-serial bridge (RTS drives EN, DTR drives IO0), or through the
// chip's own USB-Serial/JTAG port, which reads the two lines itself.
enum class ResetKind { classic, usb_serial_jtag };

struct UsbIdentity {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
};

ResetKind reset_kind_for(UsbIdentity usb);

// Receives the progress of one write, in bytes of the compressed image.
class ProgressReceiver {
 public:
  virtual ~ProgressReceiver() = default;
  virtual void init(std::uint64_t total) = 0;
  virtual void update(std::uint64_t current) = 0;
  virtual void finish() = 0;
};

struct DeviceInfo {
  std::string_view chip;
  std::uint32_t flash_size = 0;  // bytes
  std::uint32_t jedec_id = 0;
};

class RomFlasher {
 public:
  // Resets the controller into the ROM loader, synchronises at 115200 baud,
  // identifies the chip, attaches its SPI flash, switches to 921600 baud and
  // reads the flash's JEDEC id. The port must stay open while the flasher lives.
  static Result<std::unique_ptr<RomFlasher>> connect(platform::serial::Port& port, UsbIdentity usb,
                                                     const Limits& limits);

  ~RomFlasher();

  const rom::ChipProfile& chip() const;

  // The chip and its flash size; an error when the flash's JEDEC id could not be
  // read or names no known size.
  Result<DeviceInfo> device_info() const;

  // Writes `image` whole at `address` (compressed, in the ROM's 1 KiB blocks),
  // then compares the flash's MD5 of the written range with the image's.
  // Progress: init(compressed size), update(compressed bytes acknowledged), and
  // finish() once the MD5 matched.
  Status write_image(std::uint32_t address, ByteView image, ProgressReceiver& progress);

  // Pulses EN so the controller boots the firmware in its flash.
  void hard_reset();

 private:
  struct Impl;
  explicit RomFlasher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::firmware_flash
