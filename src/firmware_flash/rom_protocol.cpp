/*
 * Builds request packets for the ROM loader, parses its replies, and looks up chips and flash
 * sizes in fixed tables. A reply is read in two steps: decode_reply checks the header and keeps
 * the data whole, then reply_status finds the status bytes, because only the caller knows how much
 * answer data its command returns. SLIP framing happens outside, so packets here are unescaped.
 * The functions share no mutable state.
 */
#include "firmware_flash/rom_protocol.hpp"

#include <array>
#include <cstdio>

namespace zelvo::firmware_flash::rom {
namespace {

void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The caller must ensure that `at + 3` lies inside `b`. Each byte is widened before shifting,
// since a promoted int would overflow into its sign bit at << 24.
std::uint32_t get_u32(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The profiles hold only spans of these arrays, so the arrays need static storage and must outlive
// the table.
constexpr std::array<std::uint32_t, 1> kEsp32Magic{0x00F01D83};
constexpr std::array<std::uint32_t, 1> kEsp32s2Magic{0x000007C6};
constexpr std::array<std::uint32_t, 1> kEsp32s3Magic{0x00000009};
constexpr std::array<std::uint32_t, 4> kEsp32c3Magic{0x6921506F, 0x1B31506F, 0x4881606F, 0x4361606F};

// Entries are filled by position: after the magic values come the controller base, then the USR,
// USR2, MISO_DLEN and W0 offsets. All five share one type, so a swapped pair would still compile.
constexpr std::array<ChipProfile, 4> kChips{{
    {Chip::esp32, "ESP32", kEsp32Magic, 0x3FF42000, 0x1C, 0x24, 0x2C, 0x80, false},
    {Chip::esp32s2, "ESP32-S2", kEsp32s2Magic, 0x3F402000, 0x18, 0x20, 0x28, 0x58, true},
    {Chip::esp32s3, "ESP32-S3", kEsp32s3Magic, 0x60002000, 0x18, 0x20, 0x28, 0x58, true},
    {Chip::esp32c3, "ESP32-C3", kEsp32c3Magic, 0x60002000, 0x18, 0x20, 0x28, 0x58, true},
}};

}  // namespace

std::string_view op_name(Op op) {
  switch (op) {
    case Op::flash_begin: return "FLASH_BEGIN";
    case Op::flash_data: return "FLASH_DATA";
    case Op::flash_end: return "FLASH_END";
    case Op::sync: return "SYNC";
    case Op::write_reg: return "WRITE_REG";
    case Op::read_reg: return "READ_REG";
    case Op::spi_set_params: return "SPI_SET_PARAMS";
    case Op::spi_attach: return "SPI_ATTACH";
    case Op::change_baudrate: return "CHANGE_BAUDRATE";
    case Op::flash_defl_begin: return "FLASH_DEFL_BEGIN";
    case Op::flash_defl_data: return "FLASH_DEFL_DATA";
    case Op::flash_defl_end: return "FLASH_DEFL_END";
    case Op::spi_flash_md5: return "SPI_FLASH_MD5";
  }
  // Reached only by a value outside the enumerators, such as a raw byte cast to Op.
  return "command";
}

// Payload 01 02 gives 0xEF ^ 0x01 ^ 0x02 = 0xEC; an empty payload gives the seed itself.
std::uint8_t checksum(ByteView payload) {
  std::uint8_t sum = kChecksumSeed;
  for (std::uint8_t b : payload) sum ^= b;
  return sum;
}

Bytes sync_payload() {
  Bytes data{0x07, 0x07, 0x12, 0x20};
  data.insert(data.end(), 32, 0x55);
  return data;
}

// `sum` is stored as given because it need not cover all of `data`: for flash blocks the flasher
// sums the chunk without the 16 bytes of words before it. The length field is 16 bits wide, so
// `data` must stay below 64 KiB.
Bytes encode_request(Op op, ByteView data, std::uint32_t sum) {
  Bytes out;
  out.reserve(8 + data.size());
  out.push_back(0x00);
  out.push_back(static_cast<std::uint8_t>(op));
  put_u16(out, static_cast<std::uint16_t>(data.size()));
  put_u32(out, sum);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Result<Reply> decode_reply(ByteView packet) {
  // This check comes first because the header reads below reach up to byte 7.
  if (packet.size() < 8) return fail("short packet (" + std::to_string(packet.size()) + " bytes)");
  if (packet[0] != 0x01) return fail("not a reply (direction byte " + std::to_string(packet[0]) + ")");
  const std::size_t size = static_cast<std::size_t>(packet[2]) | static_cast<std::size_t>(packet[3]) << 8;
  if (packet.size() != 8 + size) return fail("reply length disagrees with its header");
  Reply reply;
  reply.op = packet[1];
  reply.value = get_u32(packet, 4);
  reply.data.assign(packet.begin() + 8, packet.end());
  return reply;
}

Result<ReplyStatus> reply_status(const Reply& reply, std::size_t answer_size) {
  // For the MD5 reply `answer_size` is 32, so at least 34 bytes are needed, with the status at
  // index 32 and the error at 33. Longer data is accepted, which lets trailing reserved bytes
  // pass.
  if (reply.data.size() < answer_size + 2) {
    return fail("reply too short for its status (" + std::to_string(reply.data.size()) + " bytes)");
  }
  return ReplyStatus{reply.data[answer_size], reply.data[answer_size + 1]};
}

std::string error_text(std::uint8_t code) {
  std::string_view what;
  switch (code) {
    case 0x05: what = "received message is invalid"; break;
    case 0x06: what = "failed to act on received message"; break;
    case 0x07: what = "invalid CRC in message"; break;
    case 0x08: what = "flash write error"; break;
    case 0x09: what = "flash read error"; break;
    case 0x0A: what = "flash read length error"; break;
    case 0x0B: what = "deflate error"; break;
    default: what = "unknown error"; break;
  }
  char code_text[8];
  std::snprintf(code_text, sizeof code_text, "0x%02x", code);
  return std::string(what) + " (" + code_text + ")";
}

Bytes words(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  out.reserve(values.size() * 4);
  for (std::uint32_t v : values) put_u32(out, v);
  return out;
}

std::span<const ChipProfile> supported_chips() { return kChips; }

// The result points into the static table, so it stays valid and must not be freed. Null means an
// unknown chip, which the flasher reports as unsupported.
const ChipProfile* chip_for_magic(std::uint32_t magic) {
  for (const ChipProfile& profile : kChips) {
    for (std::uint32_t value : profile.magic_values) {
      if (value == magic) return &profile;
    }
  }
  return nullptr;
}

const ChipProfile& chip_profile(Chip chip) {
  for (const ChipProfile& profile : kChips) {
    if (profile.chip == chip) return profile;
  }
  // Every enumerator has a table entry, so only an out-of-range value gets here and receives the
  // ESP32 profile.
  return kChips[0];
}

std::optional<std::uint32_t> flash_size_from_jedec(std::uint32_t jedec_id) {
  // For id 0x164020 the code is 0x16, so the size is 1 << 22, or 4 MiB.
  const std::uint32_t code = (jedec_id >> 16) & 0xFF;
  // Most makers code the capacity as log2 of the byte count; some 64–256 MiB
  // parts use 0x20–0x22, and some low-voltage parts add 0x20 to the usual code.
  if (code >= 0x12 && code <= 0x1C) return std::uint32_t{1} << code;
  // Code 0x20 becomes 1 << 26 (64 MiB) and 0x22 becomes 1 << 28 (256 MiB). Without the subtraction
  // the shift would reach the width of the type, which is undefined.
  if (code >= 0x20 && code <= 0x22) return std::uint32_t{1} << (code - 6);
  // Code 0x32 maps to 0x12 (256 KiB) and 0x3A to 0x1A (64 MiB).
  if (code >= 0x32 && code <= 0x3A) return std::uint32_t{1} << (code - 0x20);
  return std::nullopt;
}

}  // namespace zelvo::firmware_flash::rom
