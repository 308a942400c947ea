/*
 * Plays the ROM's side of a serial flashing session: receive() strips the SLIP framing, checks the
 * eight-byte header and passes each complete packet to handle(), whose framed reply is collected
 * in the Output. Until a valid SYNC arrives, other commands get no answer. A compressed write then
 * needs an attached flash, a begin that erases the range and opens a zlib stream, and data blocks
 * in sequence. Register commands work on registers_, where a write to the SPI command register can
 * run the flash id query. boot() resets the protocol state but keeps the flash and the record of
 * what the host did.
 */
#include "devsim/rom_bootloader.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>

#include "platform/crypto/md5.hpp"
#include "platform/encoding/hex.hpp"

namespace zelvo::devsim {
namespace {

// The ROM's commands and error codes, as the chip defines them.
constexpr std::uint8_t kFlashBegin = 0x02;
constexpr std::uint8_t kFlashEnd = 0x04;
constexpr std::uint8_t kSync = 0x08;
constexpr std::uint8_t kWriteReg = 0x09;
constexpr std::uint8_t kReadReg = 0x0A;
constexpr std::uint8_t kSpiSetParams = 0x0B;
constexpr std::uint8_t kSpiAttach = 0x0D;
constexpr std::uint8_t kChangeBaudrate = 0x0F;
constexpr std::uint8_t kFlashDeflBegin = 0x10;
constexpr std::uint8_t kFlashDeflData = 0x11;
constexpr std::uint8_t kFlashDeflEnd = 0x12;
constexpr std::uint8_t kSpiFlashMd5 = 0x13;
constexpr std::uint8_t kGetSecurityInfo = 0x14;
// ROM commands the simulation knows but does not carry out: plain (uncompressed)
// flash writes, loading code into RAM, slow flash reads.
constexpr std::uint8_t kFlashData = 0x03;
constexpr std::uint8_t kMemBegin = 0x05;
constexpr std::uint8_t kMemEnd = 0x06;
constexpr std::uint8_t kMemData = 0x07;
constexpr std::uint8_t kReadFlashSlow = 0x0E;

constexpr std::uint8_t kErrInvalidMessage = 0x05;
constexpr std::uint8_t kErrFailedToAct = 0x06;
constexpr std::uint8_t kErrBadCrc = 0x07;
constexpr std::uint8_t kErrReadLength = 0x0A;
constexpr std::uint8_t kErrDeflate = 0x0B;

// Every ROM of the family ends a reply's data in four status bytes: status,
// error and two reserved zeros (two are the RAM stub's form, not a ROM's).
constexpr std::size_t kStatusBytes = 4;
// The command byte of the ROM's answer to a command it does not know: not the
// request's own, so it answers no request a flasher waits for, with the
// status "failed" and the error "received message is invalid".
constexpr std::uint8_t kUnsupportedReplyOp = 0x00;

// READ_REG answers this address from the chip table before it looks in registers_, so a write to
// it never changes what is read back.
constexpr std::uint32_t kMagicRegister = 0x40001000;
constexpr std::uint32_t kSyncReplyValue = 0x20120707;
// Limits a block as it travels, still compressed; what it inflates to may be far larger.
constexpr std::uint32_t kMaxBlock = 0x400;
constexpr std::uint32_t kSector = 0x1000;
// What the ROM assumes of the flash before SPI_SET_PARAMS tells it better.
constexpr std::uint32_t kRomDefaultFlashSize = 2 * 1024 * 1024;

// The first two are bits of the USR register (send an instruction, read data back); the third, in
// the command register, starts the transaction.
constexpr std::uint32_t kSpiUsrCommandBit = 1u << 31;
constexpr std::uint32_t kSpiUsrMisoBit = 1u << 28;
constexpr std::uint32_t kSpiCmdUsrBit = 1u << 18;
constexpr std::uint8_t kReadIdInstruction = 0x9F;

// What differs between the chips. The register fields are offsets from spi_base, and the command
// register sits at spi_base itself.
struct ChipFacts {
  std::uint32_t magic;
  std::uint32_t spi_base;
  std::uint32_t usr, usr2, miso_dlen, w0;
  std::size_t begin_words;  // FLASH_BEGIN / FLASH_DEFL_BEGIN arguments
  // GET_SECURITY_INFO's answer: flags (u32), flash encryption count, seven key
  // purposes, and on later ROMs the chip id and the ROM's API version (u32
  // each); none on the oldest ROM, which does not know the command.
  std::size_t security_info_bytes;
  // Sent only when security_info_bytes is above 12, so the ESP32 and ESP32-S2 entries never report
  // theirs.
  std::uint32_t chip_id;
  const char* banner;
};

const ChipFacts& facts(SimChip chip) {
  static const ChipFacts esp32{0x00F01D83,
                               0x3FF42000,
                               0x1C,
                               0x24,
                               0x2C,
                               0x80,
                               4,
                               0,
                               0,
                               "ets Jun  8 2016 00:22:57\r\n\r\nrst:0x1 (POWERON_RESET),boot:0x3 "
                               "(DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2))\r\nwaiting for download\r\n"};
  static const ChipFacts esp32s2{0x000007C6,
                                 0x3F402000,
                                 0x18,
                                 0x20,
                                 0x28,
                                 0x58,
                                 5,
                                 12,
                                 2,
                                 "ESP-ROM:esp32s2-rc4-20191025\r\nbuild:Oct 25 2019\r\nrst:0x1 "
                                 "(POWERON),boot:0x0 (DOWNLOAD(USB/UART0/1))\r\nwaiting for download\r\n"};
  static const ChipFacts esp32s3{0x00000009,
                                 0x60002000,
                                 0x18,
                                 0x20,
                                 0x28,
                                 0x58,
                                 5,
                                 20,
                                 9,
                                 "ESP-ROM:esp32s3-20210327\r\nbuild:Mar 27 2021\r\nrst:0x1 (POWERON),boot:0x0 "
                                 "(DOWNLOAD(USB/UART0))\r\nwaiting for download\r\n"};
  static const ChipFacts esp32c3{0x1B31506F,
                                 0x60002000,
                                 0x18,
                                 0x20,
                                 0x28,
                                 0x58,
                                 5,
                                 20,
                                 5,
                                 "ESP-ROM:esp32c3-api1-20210207\r\nbuild:Feb  7 2021\r\nrst:0x1 "
                                 "(POWERON),boot:0x0 (DOWNLOAD(USB/UART0/1))\r\nwaiting for download\r\n"};
  switch (chip) {
    case SimChip::esp32: return esp32;
    case SimChip::esp32s2: return esp32s2;
    case SimChip::esp32s3: return esp32s3;
    case SimChip::esp32c3: return esp32c3;
  }
  // Reached only with a value outside the enumeration; it gets the chip that is also the default
  // in RomBootloaderOptions.
  return esp32s3;
}

// Reads the index-th little-endian word, so index 1 covers bytes 4 to 7. It does no bounds check:
// callers must have checked the length first.
std::uint32_t word(ByteView b, std::size_t index) {
  const std::size_t at = index * 4;
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Escapes the two special bytes so that 0xC0 appears on the line only as a delimiter: the packet
// 01 C0 goes out as C0 01 DB DC C0.
void slip_frame(Bytes& out, ByteView packet) {
  out.push_back(0xC0);
  for (std::uint8_t b : packet) {
    if (b == 0xC0) {
      out.push_back(0xDB);
      out.push_back(0xDC);
    } else if (b == 0xDB) {
      out.push_back(0xDB);
      out.push_back(0xDD);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(0xC0);
}

// The capacity code is the exponent of the size, which is exact only for powers of two: 4 MiB is
// 2^22, so the code is 0x16 and the id 0x1640C8.
std::uint32_t default_jedec(std::uint32_t flash_size) {
  const auto code = static_cast<std::uint32_t>(std::countr_zero(flash_size));
  return 0xC8 | (0x40 << 8) | (code << 16);
}

}  // namespace

// One zlib stream, from a begin to the matching end or the next begin. It is held by pointer
// because zlib's internal state refers back to the z_stream, which therefore must not move.
struct RomBootloader::Inflater {
  z_stream stream{};
  bool open = false;
  // Set at the end of the zlib stream; input after that is acknowledged but no longer inflated.
  bool ended = false;
  Inflater() { open = inflateInit(&stream) == Z_OK; }
  ~Inflater() {
    if (open) inflateEnd(&stream);
  }
};

// flash_ takes its size from options_, not from the moved-from parameter, which relies on options_
// being declared first.
RomBootloader::RomBootloader(RomBootloaderOptions options)
    : options_(std::move(options)), flash_(options_.flash_size, 0xFF), declared_size_(kRomDefaultFlashSize) {}

// Defined here because unique_ptr needs the complete Inflater type to delete it.
RomBootloader::~RomBootloader() = default;

// Pads or cuts to flash_size, so flash_.size() stays the modulus for writes and the limit for MD5
// ranges.
void RomBootloader::set_flash(Bytes contents) {
  contents.resize(options_.flash_size, 0xFF);
  flash_ = std::move(contents);
}

// blocks_ and commands_ are left alone, so disconnect_after_blocks counts across reboots.
std::string RomBootloader::boot() {
  in_frame_ = escaped_ = false;
  packet_.clear();
  synced_ = attached_ = false;
  declared_size_ = kRomDefaultFlashSize;
  inflater_.reset();
  registers_.clear();
  next_seq_ = blocks_expected_ = 0;
  return facts(options_.chip).banner;
}

// The framing state lives in members, so a packet may be split over several calls, and one call
// may carry several packets, answered in order.
RomBootloader::Output RomBootloader::receive(ByteView bytes) {
  Output out;
  for (std::uint8_t b : bytes) {
    // Once the cable is pulled the rest of the input is lost, but replies already gathered in
    // out.bytes are still returned.
    if (out.disconnect) break;
    if (b == 0xC0) {
      // A delimiter closes a packet only if bytes were collected; otherwise it opens one, so
      // repeated 0xC0 bytes produce no empty packets.
      if (in_frame_ && !packet_.empty()) {
        Bytes packet = std::move(packet_);
        packet_.clear();
        in_frame_ = false;
        if (packet.size() < 8 || packet[0] != 0x00) continue;  // not a request
        // Header layout: direction, command, data length in two bytes with the low one first, then
        // the checksum word; the data starts at byte 8.
        const std::size_t size = packet[2] | static_cast<std::size_t>(packet[3]) << 8;
        const ByteView data = ByteView(packet).subspan(8);
        const std::uint32_t checksum = word(packet, 1);
        if (!synced_ && packet[1] != kSync) continue;  // the ROM has not locked on to the line yet
        // Refused before handle() runs, so such a packet does not show up in commands_seen().
        if (data.size() != size) {
          auto r = reply(packet[1], 0, {}, 1, kErrInvalidMessage);
          out.bytes.insert(out.bytes.end(), r.begin(), r.end());
          continue;
        }
        auto r = handle(packet[1], data, checksum, out);
        out.bytes.insert(out.bytes.end(), r.begin(), r.end());
      } else {
        in_frame_ = true;
        escaped_ = false;
      }
      continue;
    }
    if (!in_frame_) continue;
    if (escaped_) {
      escaped_ = false;
      if (b == 0xDC) {
        packet_.push_back(0xC0);
      } else if (b == 0xDD) {
        packet_.push_back(0xDB);
      } else {
        // A bad escape spoils the whole packet. The rest is skipped up to its closing 0xC0, which
        // opens an empty frame; the next packet's own 0xC0 just opens it again, so that packet is
        // not lost.
        packet_.clear();
        in_frame_ = false;
      }
    } else if (b == 0xDB) {
      escaped_ = true;
    } else {
      packet_.push_back(b);
    }
  }
  return out;
}

// The length field counts the answer and the status bytes but not the value word: an empty answer
// gives 4, an MD5 answer of 32 characters gives 36.
Bytes RomBootloader::reply(std::uint8_t op, std::uint32_t value, ByteView answer, std::uint8_t status,
                           std::uint8_t error) const {
  Bytes packet{0x01, op};
  const auto size = static_cast<std::uint16_t>(answer.size() + kStatusBytes);
  packet.push_back(static_cast<std::uint8_t>(size));
  packet.push_back(static_cast<std::uint8_t>(size >> 8));
  put_u32(packet, value);
  packet.insert(packet.end(), answer.begin(), answer.end());
  packet.push_back(status);
  packet.push_back(error);
  packet.insert(packet.end(), kStatusBytes - 2, 0);
  Bytes framed;
  slip_frame(framed, packet);
  return framed;
}

// Runs the transaction the host has set up in the USR, USR2 and MISO length registers and leaves
// the result in W0, where a later READ_REG fetches it. Anything but a read-id leaves 0 there.
void RomBootloader::execute_spi_user_command() {
  const ChipFacts& chip = facts(options_.chip);
  const std::uint32_t usr = registers_[chip.spi_base + chip.usr];
  const std::uint32_t usr2 = registers_[chip.spi_base + chip.usr2];
  // The register holds the number of bits less one: 23 means a 24-bit read.
  const std::uint32_t miso_bits = registers_[chip.spi_base + chip.miso_dlen] + 1;
  const auto instruction = static_cast<std::uint8_t>(usr2 & 0xFF);
  std::uint32_t answer = 0;
  if ((usr & kSpiUsrCommandBit) != 0 && (usr & kSpiUsrMisoBit) != 0 && instruction == kReadIdInstruction) {
    // An unattached flash leaves the data line floating high.
    answer = attached_ ? options_.jedec_id.value_or(default_jedec(options_.flash_size)) : 0xFFFFFFFF;
    // A 24-bit read masks with 0xFFFFFF. A read of 32 bits or more skips the mask, since shifting
    // a 32-bit value by 32 is undefined.
    if (miso_bits < 32) answer &= (std::uint32_t{1} << miso_bits) - 1;
  }
  registers_[chip.spi_base + chip.w0] = answer;
}

// Returns the framed reply, or nothing when the ROM stays silent; effects for the host of the
// simulation go into out. The command is recorded before any check, so refused ones are in
// commands_seen() too.
Bytes RomBootloader::handle(std::uint8_t op, ByteView data, std::uint32_t checksum, Output& out) {
  commands_.push_back(op);
  const ChipFacts& chip = facts(options_.chip);
  auto ok = [&](std::uint32_t value = 0, ByteView answer = {}) { return reply(op, value, answer, 0, 0); };
  auto refuse = [&](std::uint8_t error) { return reply(op, 0, {}, 1, error); };
  auto unsupported = [&] { return reply(kUnsupportedReplyOp, 0, {}, 1, kErrInvalidMessage); };

  switch (op) {
    case kSync: {
      static const Bytes expected = [] {
        Bytes b{0x07, 0x07, 0x12, 0x20};
        b.insert(b.end(), 32, 0x55);
        return b;
      }();
      // A SYNC with the wrong payload is met with silence, not a refusal, and leaves synced_ as it
      // was.
      if (!std::equal(data.begin(), data.end(), expected.begin(), expected.end())) return {};
      synced_ = true;
      Bytes all;
      for (int i = 0; i < options_.sync_replies; ++i) {
        auto r = ok(kSyncReplyValue);
        all.insert(all.end(), r.begin(), r.end());
      }
      return all;
    }
    case kReadReg: {
      if (data.size() != 4) return refuse(kErrInvalidMessage);
      const std::uint32_t address = word(data, 0);
      if (address == kMagicRegister) return ok(chip.magic);
      auto it = registers_.find(address);
      // Registers never written read as 0, and find() avoids creating an entry for them.
      return ok(it == registers_.end() ? 0 : it->second);
    }
    case kWriteReg: {
      if (data.size() != 16) return refuse(kErrInvalidMessage);
      const std::uint32_t address = word(data, 0);
      const std::uint32_t mask = word(data, 2);
      // A map keeps references valid across insertions, so reg is still usable after
      // execute_spi_user_command() has added entries.
      std::uint32_t& reg = registers_[address];
      // Only the masked bits change: 0xFF00 written with value 0x12 and mask 0xFF becomes 0xFF12.
      reg = (reg & ~mask) | (word(data, 1) & mask);
      if (address == chip.spi_base && (reg & kSpiCmdUsrBit) != 0) {
        execute_spi_user_command();
        reg &= ~kSpiCmdUsrBit;  // the controller clears it when the command is done
      }
      return ok();
    }
    case kSpiAttach:
      // The ROM's form takes a second word; the short form is the RAM stub's.
      if (data.size() != 8) return refuse(kErrInvalidMessage);
      attached_ = true;
      return ok();
    case kSpiSetParams:
      if (data.size() != 24) return refuse(kErrInvalidMessage);
      // This bounds later begins only; the MD5 command checks against the real flash size.
      declared_size_ = word(data, 1);
      return ok();
    case kChangeBaudrate:
      if (data.size() != 8) return refuse(kErrInvalidMessage);
      out.new_baud = word(data, 0);
      return ok();
    case kFlashBegin:
    case kFlashDeflBegin: {
      // 16 bytes on the ESP32, 20 on the others, whose fifth word is not read here.
      if (data.size() != chip.begin_words * 4) return refuse(kErrInvalidMessage);
      if (op == kFlashBegin) return refuse(kErrFailedToAct);  // only compressed writes are simulated
      const std::uint32_t size = word(data, 0);
      const std::uint32_t blocks = word(data, 1);
      const std::uint32_t block_size = word(data, 2);
      const std::uint32_t offset = word(data, 3);
      // The sum is taken in 64 bits: offset 0xFFFFF000 plus size 0x2000 would wrap to 0x1000 in 32
      // and pass. Until SPI_SET_PARAMS raises the limit, writes beyond 2 MiB are refused.
      if (!attached_ || block_size == 0 || block_size > kMaxBlock || offset % kSector != 0 ||
          static_cast<std::uint64_t>(offset) + size > declared_size_) {
        return refuse(kErrFailedToAct);
      }
      // Rounds up to whole sectors: offset 0x10000 with size 0x1234 ends at 0x11234, so erasing
      // runs to 0x12000.
      const std::uint64_t erase_end = (static_cast<std::uint64_t>(offset) + size + kSector - 1) / kSector * kSector;
      // The host may declare more flash than there is; addresses then wrap, so with 4 MiB fitted
      // 0x400000 lands on 0.
      for (std::uint64_t a = offset; a < erase_end; ++a) flash_[a % flash_.size()] = 0xFF;
      // Replaces any unfinished stream, so the new write starts with fresh zlib state.
      inflater_ = std::make_unique<Inflater>();
      write_at_ = offset;
      // Cannot overflow, as the check above kept the sum within declared_size_. size is the
      // uncompressed length.
      write_end_ = offset + size;
      next_seq_ = 0;
      blocks_expected_ = blocks;
      return ok();
    }
    case kFlashDeflData: {
      // There is no inflater before a begin or after an end. The first 16 bytes are the block's
      // own header.
      if (data.size() < 16 || !inflater_) return refuse(kErrInvalidMessage);
      const std::uint32_t size = word(data, 0);
      const std::uint32_t seq = word(data, 1);
      const ByteView block = data.subspan(16);
      // Blocks must come strictly in order: with three announced, 0, 1 and 2 are taken once each,
      // and a repeat or number 3 is refused.
      if (block.size() != size || size > kMaxBlock || seq != next_seq_ || seq >= blocks_expected_) {
        return refuse(kErrInvalidMessage);
      }
      // XOR over the compressed bytes only, not the block header, starting from 0xEF: the block 01
      // 02 gives 0xEC.
      std::uint8_t sum = 0xEF;
      for (std::uint8_t b : block) sum ^= b;
      if ((checksum & 0xFF) != sum) return refuse(kErrBadCrc);
      // Counted only after the checks. With a limit of 3, two blocks are written and the third
      // cuts the line, neither stored nor answered.
      ++blocks_;
      if (options_.disconnect_after_blocks && blocks_ >= *options_.disconnect_after_blocks) {
        out.disconnect = true;
        return {};
      }
      z_stream& z = inflater_->stream;
      z.next_in = const_cast<Bytef*>(block.data());
      z.avail_in = static_cast<uInt>(block.size());
      std::array<Bytef, 4096> chunk{};
      // One block can inflate to more than a chunk holds, so this repeats until the input is used
      // up or the stream ends.
      while (z.avail_in > 0 && !inflater_->ended) {
        z.next_out = chunk.data();
        z.avail_out = static_cast<uInt>(chunk.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        // Z_BUF_ERROR only means that no progress was possible. Corrupt data ends here, as does a
        // stream that inflateInit could not open.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return refuse(kErrDeflate);
        const std::size_t produced = chunk.size() - z.avail_out;
        // Checked before the chunk is stored, so nothing is written past the size given in the
        // begin.
        if (write_at_ + produced > write_end_) return refuse(kErrDeflate);
        for (std::size_t i = 0; i < produced; ++i, ++write_at_) {
          std::uint8_t value = chunk[i];
          // Flips the lowest bit, so 0x41 is stored as 0x40. The block is still acknowledged,
          // leaving the damage to be found by the MD5.
          if (options_.bad_flash_byte && write_at_ == *options_.bad_flash_byte) value ^= 0x01;
          flash_[write_at_ % flash_.size()] = value;
        }
        if (rc == Z_STREAM_END) inflater_->ended = true;
        // Without this, a call that neither consumes nor produces anything would repeat forever.
        if (rc == Z_BUF_ERROR && produced == 0) break;
      }
      ++next_seq_;
      return ok();
    }
    case kFlashEnd:
    case kFlashDeflEnd:
      if (data.size() != 4) return refuse(kErrInvalidMessage);
      inflater_.reset();
      // 0 reboots, 1 runs the user code: the loader is left either way, after
      // its answer. A flasher that wants to go on talking to the ROM does not
      // send this.
      out.run_firmware = true;
      return ok();
    case kSpiFlashMd5: {
      if (data.size() != 16) return refuse(kErrInvalidMessage);
      const std::uint32_t address = word(data, 0);
      const std::uint32_t size = word(data, 1);
      if (static_cast<std::uint64_t>(address) + size > flash_.size()) return refuse(kErrReadLength);
      auto digest = platform::crypto::md5(ByteView(flash_).subspan(address, size));
      if (!digest) return refuse(kErrFailedToAct);
      const std::string hex = platform::encoding::hex_encode(*digest);
      // The digest travels as 32 hexadecimal characters, not as 16 raw bytes.
      return ok(0, as_bytes(hex));
    }
    case kGetSecurityInfo: {
      // Tested before the payload, because a ROM without the command does not look at its data.
      if (chip.security_info_bytes == 0) return unsupported();
      if (!data.empty()) return refuse(kErrInvalidMessage);
      // No secure boot, no flash encryption, no key burnt.
      Bytes info;
      put_u32(info, 0);
      // The encryption count and seven key purposes bring the answer to 12 bytes, where the
      // ESP32-S2 stops; the later chips add two words to reach 20.
      info.insert(info.end(), 1 + 7, 0);
      if (chip.security_info_bytes > info.size()) {
        put_u32(info, chip.chip_id);
        put_u32(info, 0);  // the ROM's API version
      }
      return ok(0, info);
    }
    // Refused under their own command byte, so a waiting flasher sees the failure; unknown
    // commands get the reply with command byte 0.
    case kFlashData:
    case kMemBegin:
    case kMemEnd:
    case kMemData:
    case kReadFlashSlow: return refuse(kErrFailedToAct);
    default: return unsupported();
  }
}

}  // namespace zelvo::devsim
