#pragma once

// The ESP32 ROM bootloader's serial protocol: command and reply packets (carried
// in SLIP frames), the chips it can be talking to, and the facts about them the
// flasher relies on.
//
// Request:  0x00, command, data length (u16 LE), checksum (u32 LE), data
// Reply:    0x01, command, data length (u16 LE), value (u32 LE), data
// A reply's data ends in its status bytes (status, error code, and on some ROMs
// two reserved bytes); commands that answer data put it before them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"

namespace zelvo::firmware_flash::rom {

enum class Op : std::uint8_t {
  flash_begin = 0x02,
  flash_data = 0x03,
  flash_end = 0x04,
  sync = 0x08,
  write_reg = 0x09,
  read_reg = 0x0A,
  spi_set_params = 0x0B,
  spi_attach = 0x0D,
  change_baudrate = 0x0F,
  flash_defl_begin = 0x10,
  flash_defl_data = 0x11,
  flash_defl_end = 0x12,
  spi_flash_md5 = 0x13,
};

std::string_view op_name(Op op);

// Data packets carry the XOR of their payload, seeded with this value.
inline constexpr std::uint8_t kChecksumSeed = 0xEF;
std::uint8_t checksum(ByteView payload);

// The ROM loader's block size for flash writes (the vendor's RAM stub, which
// takes larger blocks, is not available to us).
inline constexpr std::uint32_t kFlashBlockSize = 0x400;
inline constexpr std::uint32_t kFlashSectorSize = 0x1000;

// SYNC's data: 0x07 0x07 0x12 0x20 and 32 × 0x55, from which the ROM measures
// the baud rate.
Bytes sync_payload();

// The request packet (before SLIP framing).
Bytes encode_request(Op op, ByteView data, std::uint32_t checksum = 0);

struct Reply {
  std::uint8_t op = 0;
  std::uint32_t value = 0;
  Bytes data;
};

// A reply packet, or an error when the packet is not one (a request echoed, a
// stray frame, a length that disagrees with the data).
Result<Reply> decode_reply(ByteView packet);

// The status of a reply whose answer data is `answer_size` bytes long: success,
// or the ROM's error code.
struct ReplyStatus {
  std::uint8_t status = 0;
  std::uint8_t error = 0;
};
Result<ReplyStatus> reply_status(const Reply& reply, std::size_t answer_size);

// The ROM's error codes in words, e.g. "invalid CRC in message (0x07)".
std::string error_text(std::uint8_t code);

// Little-endian u32 words, as most commands take their arguments.
Bytes words(std::initializer_list<std::uint32_t> values);

// The register every chip's ROM answers with a value identifying the chip.
inline constexpr std::uint32_t kChipDetectMagicReg = 0x40001000;

enum class Chip { esp32, esp32s2, esp32s3, esp32c3 };

// What the flasher needs to know of one chip: its magic values and where its
// SPI flash controller sits (used to send the flash a JEDEC-id read).
struct ChipProfile {
  Chip chip;
  std::string_view name;
  std::span<const std::uint32_t> magic_values;
  std::uint32_t spi_base;
  std::uint32_t spi_usr_offset;
  std::uint32_t spi_usr2_offset;
  std::uint32_t spi_miso_dlen_offset;
  std::uint32_t spi_w0_offset;
  // Later ROMs take a fifth word (encrypt) in FLASH_BEGIN and FLASH_DEFL_BEGIN.
  bool begin_takes_encrypt_flag;
};

std::span<const ChipProfile> supported_chips();
const ChipProfile* chip_for_magic(std::uint32_t magic);
const ChipProfile& chip_profile(Chip chip);

// The flash size in bytes that a JEDEC id (manufacturer in bits 0–7, memory type
// in 8–15, capacity code in 16–23, as the SPI controller's W0 holds it) stands
// for: one of 256 KiB … 256 MiB, or none for a code no flash chip uses.
std::optional<std::uint32_t> flash_size_from_jedec(std::uint32_t jedec_id);

}  // namespace zelvo::firmware_flash::rom
