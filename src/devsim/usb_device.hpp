#pragma once

// A controller on its USB cable, simulated on a pseudo-terminal pair: the
// firmware's console when it runs its firmware, the ROM bootloader after a reset
// into download mode, and between them the board's reset logic driven by DTR and
// RTS. The application opens the pty's slave path like any serial port.
//
// A pty carries no modem lines and no baud rate, so the port the device's
// opener() returns carries them to the device instead: DTR/RTS changes drive the
// reset logic, and the host's baud rate is compared with the one the chip
// listens at (bytes sent at the wrong rate are lost, as on a real line).

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devsim/rom_bootloader.hpp"
#include "devsim/usb_console.hpp"
#include "platform/common/result.hpp"
#include "platform/serial/port.hpp"

namespace zelvo::devsim {

// How the two lines reach the chip: the auto-reset circuit of a USB-to-serial
// bridge (EN low while RTS is asserted and DTR is not, IO0 low while DTR is
// asserted and RTS is not; IO0 low when EN rises boots the ROM loader), or the
// chip's own USB-Serial/JTAG port (reset while (RTS, DTR) = (1, 0); entered from
// (1, 1) it boots the ROM loader).
enum class ResetLogic { auto_reset_circuit, usb_serial_jtag };

// A pty moves bytes as fast as memory does. Paced, the device takes each byte
// the host sends and each byte it answers as a line at the current rate would:
// ten bit times a byte (8N1) per direction, one direction after the other. A
// non-empty answer also waits `exchange_latency` first, the turnaround of a USB
// bridge or of the chip's own USB port.
struct LinePacing {
  bool enabled = false;
  std::chrono::microseconds exchange_latency{0};
};

// When the bytes the device reads off the pty were written by the host, so a
// paced line carries them from the moment they were written, not from when the
// simulation's thread woke to them. The serve thread's; guarded by its caller.
class HostWriteLedger {
 public:
  using Clock = std::chrono::steady_clock;
  void wrote(Clock::time_point at, std::size_t bytes);
  // Takes the next `bytes` read: when the host began writing the first of
  // them, or `now` for bytes it has no record of.
  Clock::time_point take(std::size_t bytes, Clock::time_point now);

 private:
  struct Write {
    Clock::time_point at;
    std::size_t left;
  };
  std::deque<Write> writes_;  // not yet read, oldest first
};

struct UsbDeviceOptions {
  ResetLogic reset_logic = ResetLogic::auto_reset_circuit;
  LinePacing pacing;
  UsbConsoleOptions console;
  RomBootloaderOptions bootloader;
  // Flash contents at power-on (0xFF-filled to the flash size).
  Bytes initial_flash;
};

class UsbDevice {
 public:
  enum class Mode { firmware, in_reset, bootloader };

  static Result<std::unique_ptr<UsbDevice>> start(UsbDeviceOptions options);
  ~UsbDevice();
  UsbDevice(const UsbDevice&) = delete;
  UsbDevice& operator=(const UsbDevice&) = delete;

  // The slave side of the pty: the device's serial port path.
  const std::string& port_path() const { return path_; }

  // Opens ports on termios; the device's own path comes wrapped so that modem
  // lines and baud rate reach the device.
  platform::serial::PortOpener opener();

  // Pulls the cable: the host's port fails from now on.
  void disconnect();

  Mode mode() const;
  int firmware_boots() const;
  int bootloader_boots() const;
  Bytes flash() const;
  std::vector<std::string> console_requests() const;
  std::uint32_t chip_baud() const;            // the rate the ROM listens at (0 before SYNC)
  std::uint32_t declared_flash_size() const;  // what SPI_SET_PARAMS told the ROM
  std::vector<std::uint8_t> rom_commands() const;
  bool connected() const;
  // The time pacing has put on the line so far, both directions and the
  // exchange latencies added up (zero when not paced).
  std::chrono::nanoseconds line_time() const;
  // How much later than due the paced line's sleeps ended, added up: the
  // machine's wake-up delay inside the simulation, which a cable has not.
  std::chrono::nanoseconds late_time() const;

  // Called by the cable port.
  void lines_changed(bool dtr, bool rts);
  void host_baud(std::uint32_t baud);
  // The host starts writing `bytes` now: on a cable they start down the line
  // at once, however late the device's side of the pty wakes to them.
  void host_writing(std::size_t bytes);
  bool dtr() const;
  bool rts() const;

 private:
  UsbDevice(UsbDeviceOptions options, int master, int slave, std::string path);
  void serve();
  void boot_locked(Mode mode);
  void write_locked(std::string_view text);
  void write_locked(ByteView bytes);
  void close_locked();
  // Sleeps the time `bytes` take at `baud` (plus the latency for an answer) and
  // counts it; nothing when not paced. Called without the lock held.
  // `sent_at`: when the host began writing the first of the bytes received.
  void pace_received(std::size_t bytes, std::uint32_t baud, std::chrono::steady_clock::time_point sent_at);
  void pace_answer(std::size_t bytes, std::uint32_t baud);
  void pace_exchange(std::size_t received, std::uint32_t baud, std::chrono::steady_clock::time_point sent_at,
                     std::size_t answer, std::uint32_t answer_baud);
  void sleep_until_counting(std::chrono::steady_clock::time_point due);

  UsbDeviceOptions options_;
  int master_;
  int slave_;  // held so the master never sees a hang-up between host opens
  std::string path_;
  mutable std::mutex mutex_;
  UsbConsole console_;
  RomBootloader rom_;
  Mode mode_ = Mode::firmware;
  bool dtr_ = false;
  bool rts_ = false;
  bool download_latched_ = false;
  std::uint32_t host_baud_ = 0;
  std::uint32_t chip_baud_ = 0;
  int firmware_boots_ = 0;
  int bootloader_boots_ = 0;
  bool connected_ = true;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point received_until_{};  // serve thread only
  HostWriteLedger host_writes_;
  std::chrono::nanoseconds line_time_{};
  std::chrono::nanoseconds late_time_{};
  std::thread thread_;
};

}  // namespace zelvo::devsim
