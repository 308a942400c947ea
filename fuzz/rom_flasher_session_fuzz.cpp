// Plays any input as what a ROM bootloader sends back to the flasher over a
// whole session: connect (SYNC, chip id, SPI attach, baud change, flash id),
// the flash size, writing a small image with its MD5 check, and the reset.
// After a first byte (bit 0: the board's USB-Serial/JTAG reset), the input is
// a run of chunks, one length byte and that many bytes each: a read finds the
// next chunk once the last one is taken (an empty chunk is a read that timed
// out), and the device is gone once they are all used, so no wait of the
// flasher ever runs out of real time. Whatever arrives, each step ends in a
// value or a failure with a text; progress stays within the compressed size
// and only a verified write reports finish.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "firmware_flash/limits.hpp"
#include "firmware_flash/rom_flasher.hpp"
#include "platform/common/bytes.hpp"
#include "platform/serial/port.hpp"

namespace {

namespace flash = zelvo::firmware_flash;
using zelvo::ByteView;
using zelvo::Result;
using zelvo::Status;

void check(bool ok) {
  if (!ok) std::abort();
}

class ScriptedPort final : public zelvo::platform::serial::Port {
 public:
  explicit ScriptedPort(ByteView script) : script_(script) {}

  const std::string& path() const override { return path_; }
  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    if (pending_.empty()) {
      if (script_.empty()) return zelvo::fail("the device went away");
      const std::size_t n = std::min<std::size_t>(script_[0], script_.size() - 1);
      pending_ = script_.subspan(1, n);
      script_ = script_.subspan(1 + n);
    }
    const std::size_t n = std::min(into.size(), pending_.size());
    std::copy_n(pending_.begin(), n, into.begin());
    pending_ = pending_.subspan(n);
    return n;
  }
  Status set_read_timeout(std::chrono::milliseconds) override { return {}; }
  Status write_all(ByteView, std::chrono::milliseconds) override { return {}; }
  Status flush(std::chrono::milliseconds) override { return {}; }
  Status discard_input() override {
    pending_ = {};
    return {};
  }
  Status set_baud_rate(std::uint32_t baud) override {
    baud_ = baud;
    return {};
  }
  std::uint32_t baud_rate() const override { return baud_; }
  Status set_dtr(bool) override { return {}; }
  Status set_rts(bool) override { return {}; }
  Status set_dtr_rts(bool, bool) override { return {}; }

 private:
  ByteView script_;
  ByteView pending_;
  std::string path_ = "/dev/ttyFUZZ";
  std::uint32_t baud_ = flash::kRomBaud;
};

class CheckedProgress final : public flash::ProgressReceiver {
 public:
  void init(std::uint64_t total) override {
    check(!started_);
    started_ = true;
    total_ = total;
  }
  void update(std::uint64_t current) override {
    check(started_ && current >= last_ && current <= total_);
    last_ = current;
  }
  void finish() override {
    check(started_ && !finished_);
    finished_ = true;
  }
  bool finished() const { return finished_; }

 private:
  bool started_ = false;
  bool finished_ = false;
  std::uint64_t total_ = 0;
  std::uint64_t last_ = 0;
};

flash::Limits no_pauses() {
  using std::chrono::milliseconds;
  flash::Limits limits;
  limits.reset_hold = limits.reset_boot_hold = limits.usb_jtag_step = milliseconds(0);
  limits.baud_settle = limits.hard_reset_hold = milliseconds(0);
  limits.connect_attempts = 2;
  limits.sync_tries = 2;
  return limits;
}

// The image the seeds' MD5 replies are made for: bytes 0, 1, … 199.
zelvo::Bytes image() {
  zelvo::Bytes bytes(200);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ScriptedPort port(ByteView(data + 1, size - 1));
  const flash::UsbIdentity usb{data[0] & 1 ? flash::kEspressifVid : std::uint16_t{0x10C4}, 0x1001};
  auto flasher = flash::RomFlasher::connect(port, usb, no_pauses());
  if (!flasher) {
    check(!flasher.error().empty());
    return 0;
  }
  check(!(*flasher)->chip().name.empty());
  check(port.baud_rate() == flash::kFlashBaud);
  if (auto info = (*flasher)->device_info()) {
    check(info->flash_size > 0 && info->jedec_id <= 0xFFFFFF);
  } else {
    check(!info.error().empty());
  }
  CheckedProgress progress;
  const auto written = (*flasher)->write_image(0x10000, image(), progress);
  check(written.has_value() == progress.finished());
  if (!written) check(!written.error().empty());
  (*flasher)->hard_reset();
  return 0;
}
