#pragma once

// An ESP32 ROM bootloader as a flasher meets it on the serial line: SLIP
// packets, SYNC, register reads and writes (the chip's magic register and the
// SPI flash controller's user-command registers, through which the flash
// answers its JEDEC id), SPI_ATTACH, SPI_SET_PARAMS, CHANGE_BAUDRATE,
// FLASH_DEFL_BEGIN/DATA/END with zlib streams, SPI_FLASH_MD5, GET_SECURITY_INFO,
// and a flash of a chosen size. Replies carry the ROM's four status bytes, and a
// command the ROM does not know gets its "unsupported" answer. Written from the ROM's protocol on its own (it shares no code
// with our flasher), so the flasher's mistakes show. Bytes in, bytes out;
// UsbDevice hosts it on a pseudo-terminal.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/common/bytes.hpp"

namespace zelvo::devsim {

enum class SimChip { esp32, esp32s2, esp32s3, esp32c3 };

struct RomBootloaderOptions {
  SimChip chip = SimChip::esp32s3;
  std::uint32_t flash_size = 4 * 1024 * 1024;
  // What the flash answers to its read-id instruction (manufacturer, type,
  // capacity code in bits 0–23); by default a GigaDevice part of flash_size.
  // 0xFFFFFF plays a flash that does not answer.
  std::optional<std::uint32_t> jedec_id;
  // Replies the ROM sends to one SYNC.
  int sync_replies = 8;
  // A flash byte that does not take what is written to it (the MD5 then differs).
  std::optional<std::uint32_t> bad_flash_byte;
  // The cable is pulled when this many FLASH_DEFL_DATA blocks have arrived.
  std::optional<int> disconnect_after_blocks;
};

class RomBootloader {
 public:
  explicit RomBootloader(RomBootloaderOptions options);
  ~RomBootloader();

  // A fresh boot into the loader: protocol state cleared, the flash kept.
  // Answers the boot banner.
  std::string boot();

  struct Output {
    Bytes bytes;
    // The baud rate the ROM uses after writing `bytes` (CHANGE_BAUDRATE).
    std::optional<std::uint32_t> new_baud;
    bool disconnect = false;
    // FLASH_END or FLASH_DEFL_END: the ROM leaves the loader for the firmware.
    bool run_firmware = false;
  };
  Output receive(ByteView bytes);

  const Bytes& flash() const { return flash_; }
  void set_flash(Bytes contents);  // resized to the flash size, 0xFF-filled
  const RomBootloaderOptions& options() const { return options_; }

  // What the host did, for tests.
  bool synced() const { return synced_; }
  std::uint32_t declared_flash_size() const { return declared_size_; }
  int blocks_received() const { return blocks_; }
  std::vector<std::uint8_t> commands_seen() const { return commands_; }

 private:
  struct Inflater;
  Bytes handle(std::uint8_t op, ByteView data, std::uint32_t checksum, Output& out);
  Bytes reply(std::uint8_t op, std::uint32_t value, ByteView answer, std::uint8_t status, std::uint8_t error) const;
  void execute_spi_user_command();

  RomBootloaderOptions options_;
  Bytes flash_;
  std::map<std::uint32_t, std::uint32_t> registers_;
  // SLIP receive state
  bool in_frame_ = false;
  bool escaped_ = false;
  Bytes packet_;
  // loader state
  bool synced_ = false;
  bool attached_ = false;
  std::uint32_t declared_size_ = 0;
  std::unique_ptr<Inflater> inflater_;
  std::uint32_t write_at_ = 0;
  std::uint32_t write_end_ = 0;
  std::uint32_t next_seq_ = 0;
  std::uint32_t blocks_expected_ = 0;
  int blocks_ = 0;
  std::vector<std::uint8_t> commands_;
};

}  // namespace zelvo::devsim
