/*
 * Runs a thread that plays the chip's side of a pty: it reads what the host wrote, hands it to the
 * firmware console or the ROM according to the mode, and writes the answer back. The wrapped port
 * feeds line changes, baud rate and write times in from the host's side. One mutex guards the
 * state both sides share; methods ending in _locked expect it held, while the pacing methods take
 * it themselves and must be called without it. Because a paced wait gives the lock up, the mode or
 * connection is tested again after it.
 */
#include "devsim/usb_device.hpp"

#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/serial/termios_port.hpp"

namespace zelvo::devsim {
namespace {

using platform::serial::Port;
using platform::serial::PortPtr;

constexpr std::uint32_t kConsoleBaud = 115200;
constexpr int kPollMs = 5;

// Ten bit times a byte at `baud`.
std::chrono::nanoseconds wire_time(std::size_t bytes, std::uint32_t baud) {
  // With no rate set the bytes cost no time, and the division below stays defined. Twelve bytes at
  // 115200 are 120 bit times, about 1.04 ms.
  if (baud == 0) return {};
  return std::chrono::nanoseconds(static_cast<std::int64_t>(bytes) * 10 * 1'000'000'000 / baud);
}

// The host's port as the device's cable carries it.
class CablePort final : public Port {
 public:
  // The device is borrowed, so it must outlive each port that wraps it.
  CablePort(PortPtr inner, UsbDevice* device) : inner_(std::move(inner)), device_(device) {}

  const std::string& path() const override { return inner_->path(); }
  Result<std::size_t> read(std::span<std::uint8_t> into) override { return inner_->read(into); }
  Status set_read_timeout(std::chrono::milliseconds t) override { return inner_->set_read_timeout(t); }
  Status write_all(ByteView data, std::chrono::milliseconds limit) override {
    // Noted before the write, since the serve thread may read the bytes before write_all returns
    // and would then find no time for them.
    device_->host_writing(data.size());
    return inner_->write_all(data, limit);
  }
  Status flush(std::chrono::milliseconds limit) override { return inner_->flush(limit); }
  Status discard_input() override { return inner_->discard_input(); }
  Status set_baud_rate(std::uint32_t baud) override {
    if (auto ok = inner_->set_baud_rate(baud); !ok) return ok;
    device_->host_baud(baud);
    return {};
  }
  std::uint32_t baud_rate() const override { return inner_->baud_rate(); }
  Status set_dtr(bool on) override {
    device_->lines_changed(on, device_->rts());
    return {};
  }
  Status set_rts(bool on) override {
    device_->lines_changed(device_->dtr(), on);
    return {};
  }
  // Both lines move in one step, which the auto-reset circuit needs to reach the ROM: from DTR 0,
  // RTS 1 straight to DTR 1, RTS 0. Through set_dtr and set_rts the lines pass (1, 1) or (0, 0)
  // first, and either one boots the firmware.
  Status set_dtr_rts(bool dtr, bool rts) override {
    device_->lines_changed(dtr, rts);
    return {};
  }

 private:
  PortPtr inner_;
  UsbDevice* device_;
};

}  // namespace

Result<std::unique_ptr<UsbDevice>> UsbDevice::start(UsbDeviceOptions options) {
  int master = -1;
  int slave = -1;
  std::array<char, 256> name{};
  if (::openpty(&master, &slave, name.data(), nullptr, nullptr) != 0) {
    return fail(std::string("openpty: ") + std::strerror(errno));
  }
  // Raw from the start: a cooked slave would echo the device's own output back.
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  std::unique_ptr<UsbDevice> device(new UsbDevice(std::move(options), master, slave, name.data()));
  {
    std::lock_guard lock(device->mutex_);
    device->boot_locked(Mode::firmware);
  }
  // The thread keeps a raw pointer; the object stays at its heap address when the unique_ptr is
  // returned.
  device->thread_ = std::thread([d = device.get()] { d->serve(); });
  return device;
}

// console_ and rom_ are built from options_, which must therefore stay declared before them.
UsbDevice::UsbDevice(UsbDeviceOptions options, int master, int slave, std::string path)
    : options_(std::move(options)),
      master_(master),
      slave_(slave),
      path_(std::move(path)),
      console_(options_.console),
      rom_(options_.bootloader) {
  if (!options_.initial_flash.empty()) rom_.set_flash(options_.initial_flash);
}

// The lock is released before the join because the thread needs it to see stopping_. The
// descriptors are closed last, when the thread no longer polls them.
UsbDevice::~UsbDevice() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  close_locked();
}

// The returned function holds this, so it must not be used after the device is gone. Other paths
// get their port unwrapped.
platform::serial::PortOpener UsbDevice::opener() {
  return [this](const std::string& path, const platform::serial::OpenOptions& options) -> Result<PortPtr> {
    auto port = platform::serial::open_termios_port(path, options);
    if (!port || path != path_) return port;
    // Without this the host's rate would stay 0, and the console, which listens at 115200 only,
    // would hear nothing until a later rate change.
    host_baud(options.baud_rate);
    return PortPtr(std::make_unique<CablePort>(std::move(*port), this));
  };
}

void UsbDevice::disconnect() {
  std::unique_lock lock(mutex_);
  close_locked();
}

void UsbDevice::close_locked() {
  // A second call must do nothing, since closing again could hit a descriptor number reused
  // elsewhere.
  if (!connected_) return;
  connected_ = false;
  // The serve thread polls the master; it only touches the descriptors under
  // the lock and stops at the next turn, so closing here is safe.
  ::close(master_);
  ::close(slave_);
}

void UsbDevice::write_locked(std::string_view text) { write_locked(as_bytes(text)); }

void UsbDevice::write_locked(ByteView bytes) {
  std::size_t done = 0;
  while (connected_ && done < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void UsbDevice::boot_locked(Mode mode) {
  mode_ = mode;
  if (mode == Mode::firmware) {
    ++firmware_boots_;
    for (const auto& piece : console_.boot()) write_locked(piece);
  } else if (mode == Mode::bootloader) {
    ++bootloader_boots_;
    chip_baud_ = 0;  // the ROM measures the rate from the first SYNC
    write_locked(rom_.boot());
  }
}

void UsbDevice::lines_changed(bool dtr, bool rts) {
  std::lock_guard lock(mutex_);
  if (options_.reset_logic == ResetLogic::auto_reset_circuit) {
    const bool was_in_reset = rts_ && !dtr_;
    const bool in_reset = rts && !dtr;
    // The levels after the change decide: leaving reset to DTR 1, RTS 0 starts the ROM, any other
    // way out starts the firmware.
    const bool io0_low = dtr && !rts;
    dtr_ = dtr;
    rts_ = rts;
    if (!was_in_reset && in_reset) mode_ = Mode::in_reset;
    if (was_in_reset && !in_reset) boot_locked(io0_low ? Mode::bootloader : Mode::firmware);
  } else {
    const bool was_in_reset = rts_ && !dtr_;
    const bool in_reset = rts && !dtr;
    if (!was_in_reset && in_reset) {
      // Read before dtr_ and rts_ are overwritten, because here the previous levels decide: from
      // (1, 1), dropping DTR latches a ROM boot; from (0, 0), raising RTS leads to a firmware
      // boot.
      download_latched_ = rts_ && dtr_;
      mode_ = Mode::in_reset;
    }
    dtr_ = dtr;
    rts_ = rts;
    if (was_in_reset && !in_reset) boot_locked(download_latched_ ? Mode::bootloader : Mode::firmware);
  }
}

void UsbDevice::host_baud(std::uint32_t baud) {
  std::lock_guard lock(mutex_);
  host_baud_ = baud;
}

bool UsbDevice::dtr() const {
  std::lock_guard lock(mutex_);
  return dtr_;
}

bool UsbDevice::rts() const {
  std::lock_guard lock(mutex_);
  return rts_;
}

void HostWriteLedger::wrote(Clock::time_point at, std::size_t bytes) {
  if (bytes > 0) writes_.push_back({at, bytes});
}

// The time is found before the loop removes entries. With 10 bytes written at t0 and 6 at t1,
// taking 12 returns t0 and leaves 4 at t1; taking those 4 returns t1.
HostWriteLedger::Clock::time_point HostWriteLedger::take(std::size_t bytes, Clock::time_point now) {
  const auto first = writes_.empty() ? now : std::min(now, writes_.front().at);
  while (bytes > 0 && !writes_.empty()) {
    auto& oldest = writes_.front();
    const auto taken = std::min(bytes, oldest.left);
    oldest.left -= taken;
    bytes -= taken;
    if (oldest.left == 0) writes_.pop_front();
  }
  return first;
}

void UsbDevice::host_writing(std::size_t bytes) {
  if (!options_.pacing.enabled) return;
  std::lock_guard lock(mutex_);
  host_writes_.wrote(std::chrono::steady_clock::now(), bytes);
}

// A read starts where the last one ended, or when it was sent if the line was idle. Two 12-byte
// reads sent together at 115200 end about 1.04 and 2.08 ms after that time.
void UsbDevice::pace_received(std::size_t bytes, std::uint32_t baud, std::chrono::steady_clock::time_point sent_at) {
  if (!options_.pacing.enabled) return;
  const auto cost = wire_time(bytes, baud);
  // The host wrote faster than the line carries: each read's bytes arrive after
  // the ones before them.
  received_until_ = std::max(received_until_, sent_at) + cost;
  {
    std::lock_guard lock(mutex_);
    line_time_ += cost;
  }
  sleep_until_counting(received_until_);
}

void UsbDevice::pace_answer(std::size_t bytes, std::uint32_t baud) {
  if (!options_.pacing.enabled || bytes == 0) return;
  const auto cost = std::chrono::nanoseconds(options_.pacing.exchange_latency) + wire_time(bytes, baud);
  {
    std::lock_guard lock(mutex_);
    line_time_ += cost;
  }
  sleep_until_counting(std::chrono::steady_clock::now() + cost);
}

void UsbDevice::pace_exchange(std::size_t received, std::uint32_t baud, std::chrono::steady_clock::time_point sent_at,
                              std::size_t answer, std::uint32_t answer_baud) {
  if (!options_.pacing.enabled) return;
  const auto in = wire_time(received, baud);
  const auto out =
      answer == 0 ? std::chrono::nanoseconds{}
                  : std::chrono::nanoseconds(options_.pacing.exchange_latency) + wire_time(answer, answer_baud);
  // Moves by the incoming bytes only: the answer's time is slept below but does not push back the
  // start of the next command.
  received_until_ = std::max(received_until_, sent_at) + in;
  {
    std::lock_guard lock(mutex_);
    line_time_ += in + out;
  }
  // One sleep to the end of the answer: the ROM's work takes no time here, and
  // a second sleep would add the scheduler's wake-up delay to every block
  // again, which the line itself does not have.
  sleep_until_counting(received_until_ + out);
}

void UsbDevice::sleep_until_counting(std::chrono::steady_clock::time_point due) {
  std::this_thread::sleep_until(due);
  const auto late = std::chrono::steady_clock::now() - due;
  std::lock_guard lock(mutex_);
  if (late > std::chrono::nanoseconds::zero()) late_time_ += late;
}

std::chrono::nanoseconds UsbDevice::line_time() const {
  std::lock_guard lock(mutex_);
  return line_time_;
}

std::chrono::nanoseconds UsbDevice::late_time() const {
  std::lock_guard lock(mutex_);
  return late_time_;
}

void UsbDevice::serve() {
  // A paced line sleeps once per exchange; the default timer slack (50 µs)
  // would be added to every one of them.
  if (options_.pacing.enabled) ::prctl(PR_SET_TIMERSLACK, 1UL);
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    int fd = -1;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || !connected_) return;
      fd = master_;
    }
    // Polled without the lock, so the host can change lines or disconnect meanwhile; that is why
    // connected_ is tested again before the read.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0 || (p.revents & POLLIN) == 0) {
      // On a hang-up or error poll returns at once, and without this sleep the loop would spin.
      if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      continue;
    }
    std::vector<std::string> pieces;
    {
      std::unique_lock lock(mutex_);
      if (!connected_) return;
      const ssize_t n = ::read(master_, buffer.data(), buffer.size());
      if (n <= 0) continue;
      const ByteView bytes(buffer.data(), static_cast<std::size_t>(n));
      // Done for each successful read, even one dropped below, so the ledger stays in step with
      // the byte stream. Unpaced, the ledger is empty and gives the current time.
      const auto sent_at = host_writes_.take(bytes.size(), std::chrono::steady_clock::now());
      // Unpaced, a read is taken in the mode it was read in, all under one lock.
      auto paced_wait = [&](auto&& wait) {
        if (!options_.pacing.enabled) return true;
        lock.unlock();
        wait();
        lock.lock();
        return connected_;
      };
      const std::uint32_t rate = mode_ == Mode::bootloader && chip_baud_ != 0 ? chip_baud_ : host_baud_;
      if (mode_ != Mode::bootloader) {
        if (!paced_wait([&] { pace_received(bytes.size(), rate, sent_at); })) return;
        // The mode is tested after the wait: bytes that find the chip in reset or in the ROM by
        // then are dropped, as are those at a host rate other than 115200.
        if (mode_ == Mode::firmware && host_baud_ == kConsoleBaud) pieces = console_.receive(bytes);
      } else {
        // The first bytes after a ROM boot set its rate; from then on the host must match it.
        if (chip_baud_ == 0) chip_baud_ = host_baud_;
        if (host_baud_ != chip_baud_) {  // garbage at the wrong rate
          if (!paced_wait([&] { pace_received(bytes.size(), rate, sent_at); })) return;
          continue;
        }
        // The ROM answers when the command's last byte is in: its answer is
        // made now and written when the line would have carried both.
        auto out = rom_.receive(bytes);
        // Taken before any change: the answer to a rate change still goes out at the old rate, and
        // new_baud takes effect once it is written.
        const std::uint32_t answer_rate = chip_baud_;
        if (!paced_wait([&] { pace_exchange(bytes.size(), rate, sent_at, out.bytes.size(), answer_rate); })) return;
        if (mode_ != Mode::bootloader) continue;  // reset while the line carried them
        write_locked(out.bytes);
        if (out.new_baud) chip_baud_ = *out.new_baud;
        if (out.disconnect) {
          close_locked();
          return;
        }
        // Comes after the answer is written, so the host reads that before the firmware's boot
        // output.
        if (out.run_firmware) boot_locked(Mode::firmware);
      }
    }
    // Console pieces go out with the lock released between them, so a reset can come in the middle
    // of an answer, and the mode test below then drops the rest.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0 && options_.console.piece_gap.count() > 0) std::this_thread::sleep_for(options_.console.piece_gap);
      pace_answer(pieces[i].size(), kConsoleBaud);
      std::lock_guard lock(mutex_);
      if (mode_ != Mode::firmware) break;
      write_locked(pieces[i]);
    }
  }
}

UsbDevice::Mode UsbDevice::mode() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

int UsbDevice::firmware_boots() const {
  std::lock_guard lock(mutex_);
  return firmware_boots_;
}

int UsbDevice::bootloader_boots() const {
  std::lock_guard lock(mutex_);
  return bootloader_boots_;
}

Bytes UsbDevice::flash() const {
  std::lock_guard lock(mutex_);
  return rom_.flash();
}

// requests() hands out a reference into the console, so the copy has to be made while the lock is
// held.
std::vector<std::string> UsbDevice::console_requests() const {
  std::lock_guard lock(mutex_);
  return console_.requests();
}

// Cleared by a ROM boot but not by a firmware boot, so it keeps the ROM's last rate while the
// firmware runs.
std::uint32_t UsbDevice::chip_baud() const {
  std::lock_guard lock(mutex_);
  return chip_baud_;
}

std::uint32_t UsbDevice::declared_flash_size() const {
  std::lock_guard lock(mutex_);
  return rom_.declared_flash_size();
}

std::vector<std::uint8_t> UsbDevice::rom_commands() const {
  std::lock_guard lock(mutex_);
  return rom_.commands_seen();
}

// Turns false after disconnect() or when the ROM asks for a disconnect, and does not turn true
// again.
bool UsbDevice::connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

}  // namespace zelvo::devsim
