#include "firmware_flash/rom_flasher.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <utility>

#include "firmware_flash/slip.hpp"
#include "platform/crypto/md5.hpp"
#include "platform/encoding/hex.hpp"

namespace zelvo::firmware_flash {
namespace {

using platform::serial::Port;
using rom::Op;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMiB = 1024 * 1024;
// The largest flash a JEDEC id can name.
constexpr std::uint64_t kMaxFlash = 256ull * kMiB;
// The flash's "read identification" instruction.
constexpr std::uint8_t kSpiFlashRdid = 0x9F;
// SPI controller bits for a user-defined command.
constexpr std::uint32_t kSpiUsrCommand = 1u << 31;
constexpr std::uint32_t kSpiUsrMiso = 1u << 28;
constexpr std::uint32_t kSpiCmdUsr = 1u << 18;
constexpr std::uint32_t kSpiUsr2CommandLenShift = 28;
// Polls of the SPI command register before a user command counts as stuck.
constexpr int kSpiDonePolls = 10;

std::string hex32(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

void pause(Millis d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

// A limit that grows with the bytes concerned, never below the floor.
Millis scaled(Millis per_mib, std::uint64_t bytes, Millis floor) {
  const auto ms = static_cast<std::int64_t>(static_cast<double>(per_mib.count()) * static_cast<double>(bytes) / kMiB);
  return std::max(floor, Millis(ms));
}

// Commands and replies over SLIP on the port.
class Link {
 public:
  explicit Link(Port& port) : port_(port) {}

  // The write counts against `limit`, so a chip that stops reading ends the
  // command within its bound.
  Status send(Op op, ByteView data, Millis limit, std::uint32_t sum = 0) {
    const Bytes frame = slip::encode(rom::encode_request(op, data, sum));
    if (auto ok = port_.write_all(frame, limit); !ok) return fail(std::string(rom::op_name(op)) + ": " + ok.error());
    return {};
  }

  // The next reply to `op` within `limit`, or none when the limit passed;
  // replies to other commands (the ROM answers one SYNC several times) and
  // frames that are no reply are skipped.
  Result<std::optional<rom::Reply>> await_reply(Op op, Millis limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      while (next_ < filled_) {
        auto packet = decoder_.feed(buffer_[next_++]);
        if (!packet) continue;
        auto reply = rom::decode_reply(*packet);
        if (reply && reply->op == static_cast<std::uint8_t>(op)) return std::optional<rom::Reply>(std::move(*reply));
      }
      const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
      if (left.count() <= 0) return std::optional<rom::Reply>();
      (void)port_.set_read_timeout(left);
      auto n = port_.read(buffer_);
      if (!n) return fail(std::string(rom::op_name(op)) + ": " + n.error());
      next_ = 0;
      filled_ = *n;
    }
  }

  // A command whose reply must report success; `answer_size` bytes of answer
  // data precede the status.
  // `limit` bounds the write and the reply together.
  Result<rom::Reply> command(Op op, ByteView data, Millis limit, std::uint32_t sum = 0, std::size_t answer_size = 0) {
    const auto deadline = Clock::now() + limit;
    if (auto ok = send(op, data, limit, sum); !ok) return fail(ok.error());
    auto reply = await_reply(op, std::max(Millis::zero(), std::chrono::ceil<Millis>(deadline - Clock::now())));
    if (!reply) return fail(reply.error());
    if (!*reply) {
      return fail("no reply to " + std::string(rom::op_name(op)) + " within " + std::to_string(limit.count()) + " ms");
    }
    auto status = rom::reply_status(**reply, answer_size);
    if (!status) return fail(std::string(rom::op_name(op)) + ": " + status.error());
    if (status->status != 0) {
      return fail(std::string(rom::op_name(op)) + " failed: " + rom::error_text(status->error));
    }
    return std::move(**reply);
  }

  void drop_pending() {
    decoder_.reset();
    next_ = filled_ = 0;
  }

 private:
  Port& port_;
  slip::Decoder decoder_;
  std::array<std::uint8_t, 4096> buffer_{};
  std::size_t next_ = 0;
  std::size_t filled_ = 0;
};

// Counts what each compressed block inflates to, so the write limit of a block
// follows the flash it actually covers.
class InflatedSize {
 public:
  InflatedSize() { ok_ = inflateInit(&stream_) == Z_OK; }
  ~InflatedSize() {
    if (ok_) inflateEnd(&stream_);
  }
  InflatedSize(const InflatedSize&) = delete;
  InflatedSize& operator=(const InflatedSize&) = delete;

  std::uint64_t feed(ByteView block) {
    if (!ok_) return block.size();
    std::uint64_t produced = 0;
    stream_.next_in = const_cast<Bytef*>(block.data());
    stream_.avail_in = static_cast<uInt>(block.size());
    for (;;) {
      stream_.next_out = scratch_.data();
      stream_.avail_out = static_cast<uInt>(scratch_.size());
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      produced += scratch_.size() - stream_.avail_out;
      if (rc != Z_OK || stream_.avail_out != 0) break;
    }
    return produced;
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
  std::array<Bytef, 16384> scratch_{};
};

Result<Bytes> deflate_image(ByteView image) {
  uLongf size = compressBound(static_cast<uLong>(image.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, image.data(), static_cast<uLong>(image.size()), Z_BEST_COMPRESSION) != Z_OK) {
    return fail("compressing the image failed");
  }
  out.resize(size);
  return out;
}

}  // namespace

ResetKind reset_kind_for(UsbIdentity usb) {
  return usb.vid == kEspressifVid ? ResetKind::usb_serial_jtag : ResetKind::classic;
}

struct RomFlasher::Impl {
  Impl(Port& p, ResetKind k, const Limits& l) : port(p), link(p), kind(k), limits(l) {}

  Port& port;
  Link link;
  ResetKind kind;
  Limits limits;
  const rom::ChipProfile* profile = nullptr;
  Result<std::uint32_t> jedec = fail("flash id not read");
  std::string line_failure;  // the first failed modem-line change, for the connect error

  void line(Status outcome) {
    if (!outcome && line_failure.empty()) line_failure = outcome.error();
  }

  void reset_into_bootloader() {
    if (kind == ResetKind::classic) {
      // Both lines change in one step: apart, the moment with both asserted
      // would release EN while IO0 is still high and boot the firmware.
      line(port.set_dtr_rts(false, true));  // EN low: in reset
      pause(limits.reset_hold);
      line(port.set_dtr_rts(true, false));  // EN high with IO0 low: boots the ROM loader
      pause(limits.reset_boot_hold);
      line(port.set_dtr_rts(false, false));  // IO0 released
    } else {
      // The USB-Serial/JTAG port resets the chip into download mode when it
      // enters (RTS, DTR) = (1, 0) from (1, 1), so the steps go one line at a
      // time in this order.
      line(port.set_rts(false));
      line(port.set_dtr(false));
      pause(limits.usb_jtag_step);
      line(port.set_dtr(true));
      line(port.set_rts(false));
      pause(limits.usb_jtag_step);
      line(port.set_rts(true));
      line(port.set_dtr(false));
      pause(limits.usb_jtag_step);
      line(port.set_rts(false));
    }
  }

  Status sync() {
    const Bytes payload = rom::sync_payload();
    for (int attempt = 0; attempt < limits.connect_attempts; ++attempt) {
      reset_into_bootloader();
      (void)port.discard_input();
      link.drop_pending();
      for (int t = 0; t < limits.sync_tries; ++t) {
        if (auto ok = link.send(Op::sync, payload, limits.sync_reply); !ok) return ok;
        // A time-out is the usual outcome while the chip boots; a port failure
        // (the device went away) ends the connection at once.
        auto reply = link.await_reply(Op::sync, limits.sync_reply);
        if (!reply) return fail(reply.error());
        if (!*reply) continue;
        auto status = rom::reply_status(**reply, 0);
        if (status && status->status == 0) return {};
      }
    }
    std::string message =
        "the ROM bootloader did not answer SYNC after " + std::to_string(limits.connect_attempts) + " resets";
    if (!line_failure.empty()) message += " (setting DTR/RTS failed: " + line_failure + ")";
    return fail(message);
  }

  Result<std::uint32_t> read_reg(std::uint32_t address) {
    auto reply = link.command(Op::read_reg, rom::words({address}), limits.command_reply);
    if (!reply) return fail(reply.error());
    return reply->value;
  }

  Status write_reg(std::uint32_t address, std::uint32_t value) {
    auto reply = link.command(Op::write_reg, rom::words({address, value, 0xFFFFFFFF, 0}), limits.command_reply);
    if (!reply) return fail(reply.error());
    return {};
  }

  // Sends the flash one instruction through the SPI controller's user-command
  // registers and reads back `read_bits` of its answer.
  Result<std::uint32_t> spi_flash_command(std::uint8_t instruction, std::uint32_t read_bits) {
    const std::uint32_t base = profile->spi_base;
    const std::uint32_t usr = base + profile->spi_usr_offset;
    const std::uint32_t usr2 = base + profile->spi_usr2_offset;
    const std::uint32_t w0 = base + profile->spi_w0_offset;
    const std::uint32_t cmd = base;
    auto old_usr = read_reg(usr);
    if (!old_usr) return old_usr;
    auto old_usr2 = read_reg(usr2);
    if (!old_usr2) return old_usr2;
    if (auto ok = write_reg(base + profile->spi_miso_dlen_offset, read_bits - 1); !ok) return fail(ok.error());
    if (auto ok = write_reg(usr, kSpiUsrCommand | kSpiUsrMiso); !ok) return fail(ok.error());
    if (auto ok = write_reg(usr2, (7u << kSpiUsr2CommandLenShift) | instruction); !ok) return fail(ok.error());
    if (auto ok = write_reg(w0, 0); !ok) return fail(ok.error());
    if (auto ok = write_reg(cmd, kSpiCmdUsr); !ok) return fail(ok.error());
    bool done = false;
    for (int i = 0; i < kSpiDonePolls && !done; ++i) {
      auto state = read_reg(cmd);
      if (!state) return state;
      done = (*state & kSpiCmdUsr) == 0;
    }
    if (!done) return fail("the SPI flash command did not complete");
    auto answer = read_reg(w0);
    if (!answer) return answer;
    if (auto ok = write_reg(usr, *old_usr); !ok) return fail(ok.error());
    if (auto ok = write_reg(usr2, *old_usr2); !ok) return fail(ok.error());
    return *answer;
  }

  Status connect() {
    if (auto ok = sync(); !ok) return ok;
    auto magic = read_reg(rom::kChipDetectMagicReg);
    if (!magic) return fail("reading the chip id: " + magic.error());
    profile = rom::chip_for_magic(*magic);
    if (profile == nullptr) return fail("unsupported chip (magic value " + hex32(*magic) + ")");
    // hspi argument 0: the default flash pins; the ROM wants a second word.
    if (auto r = link.command(Op::spi_attach, rom::words({0, 0}), limits.command_reply); !r) return fail(r.error());
    // The ROM answers at the old rate, then switches; its second argument is 0.
    if (auto r = link.command(Op::change_baudrate, rom::words({kFlashBaud, 0}), limits.command_reply); !r) {
      return fail(r.error());
    }
    if (auto ok = port.set_baud_rate(kFlashBaud); !ok)
      return fail("switching to " + std::to_string(kFlashBaud) + " baud: " + ok.error());
    pause(limits.baud_settle);
    (void)port.discard_input();
    link.drop_pending();
    auto id = spi_flash_command(kSpiFlashRdid, 24);
    if (id) {
      jedec = *id & 0xFFFFFF;
    } else {
      jedec = fail("reading the flash id: " + id.error());
    }
    return {};
  }

  Status write(std::uint32_t address, ByteView image, ProgressReceiver& progress) {
    const std::uint64_t end = static_cast<std::uint64_t>(address) + image.size();
    std::uint32_t declared = 0;
    if (auto info = flash_size()) {
      declared = *info;
    } else {
      // The ROM refuses writes past the flash size it was told; without a
      // reading, tell it the smallest size that holds the image.
      declared = std::bit_ceil(static_cast<std::uint32_t>(std::clamp<std::uint64_t>(end, 256 * 1024, kMaxFlash)));
    }
    if (auto r =
            link.command(Op::spi_set_params, rom::words({0, declared, 64 * 1024, rom::kFlashSectorSize, 256, 0xFFFF}),
                         limits.command_reply);
        !r) {
      return fail(r.error());
    }
    auto compressed = deflate_image(image);
    if (!compressed) return fail(compressed.error());
    const std::uint32_t block = rom::kFlashBlockSize;
    const auto blocks = static_cast<std::uint32_t>((compressed->size() + block - 1) / block);
    const auto erase_size = static_cast<std::uint32_t>((image.size() + block - 1) / block * block);
    Bytes begin = profile->begin_takes_encrypt_flag ? rom::words({erase_size, blocks, block, address, 0})
                                                    : rom::words({erase_size, blocks, block, address});
    if (auto r =
            link.command(Op::flash_defl_begin, begin, scaled(limits.erase_per_mib, erase_size, limits.command_reply));
        !r) {
      return fail(r.error());
    }
    progress.init(compressed->size());
    InflatedSize inflated;
    std::uint64_t sent = 0;
    Bytes packet;
    for (std::uint32_t seq = 0; seq < blocks; ++seq) {
      const std::size_t at = static_cast<std::size_t>(seq) * block;
      const ByteView chunk = ByteView(*compressed).subspan(at, std::min<std::size_t>(block, compressed->size() - at));
      packet = rom::words({static_cast<std::uint32_t>(chunk.size()), seq, 0, 0});
      packet.insert(packet.end(), chunk.begin(), chunk.end());
      const Millis limit = scaled(limits.write_per_mib, inflated.feed(chunk), limits.command_reply);
      if (auto r = link.command(Op::flash_defl_data, packet, limit, rom::checksum(chunk)); !r) return fail(r.error());
      sent += chunk.size();
      progress.update(sent);
    }
    auto digest = platform::crypto::md5(image);
    if (!digest) return fail(digest.error());
    auto reply = link.command(Op::spi_flash_md5, rom::words({address, static_cast<std::uint32_t>(image.size()), 0, 0}),
                              scaled(limits.md5_per_mib, image.size(), limits.command_reply), 0, 32);
    if (!reply) return fail(reply.error());
    const std::string expected = platform::encoding::hex_encode(*digest);
    const std::string got(reply->data.begin(), reply->data.begin() + 32);
    auto decoded = platform::encoding::hex_decode(got);
    if (!decoded || platform::encoding::hex_encode(*decoded) != expected) {
      return fail("verification failed: the flash's MD5 " + got + " differs from the image's " + expected);
    }
    progress.finish();
    return {};
  }

  Result<std::uint32_t> flash_size() const {
    if (!jedec) return fail(jedec.error());
    auto size = rom::flash_size_from_jedec(*jedec);
    if (!size) return fail("the flash's JEDEC id " + hex32(*jedec) + " names no known size");
    return *size;
  }

  void hard_reset() {
    (void)port.set_dtr_rts(false, true);
    pause(limits.hard_reset_hold);
    (void)port.set_dtr_rts(false, false);
  }
};

RomFlasher::RomFlasher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RomFlasher::~RomFlasher() = default;

Result<std::unique_ptr<RomFlasher>> RomFlasher::connect(Port& port, UsbIdentity usb, const Limits& limits) {
  auto impl = std::make_unique<Impl>(port, reset_kind_for(usb), limits);
  if (auto ok = impl->connect(); !ok) return fail(ok.error());
  return std::unique_ptr<RomFlasher>(new RomFlasher(std::move(impl)));
}

const rom::ChipProfile& RomFlasher::chip() const { return *impl_->profile; }

Result<DeviceInfo> RomFlasher::device_info() const {
  auto size = impl_->flash_size();
  if (!size) return fail(size.error());
  return DeviceInfo{impl_->profile->name, *size, *impl_->jedec};
}

Status RomFlasher::write_image(std::uint32_t address, ByteView image, ProgressReceiver& progress) {
  return impl_->write(address, image, progress);
}

void RomFlasher::hard_reset() { impl_->hard_reset(); }

}  // namespace zelvo::firmware_flash
