#pragma once

// A serial port as the USB console and the ROM-bootloader flasher use it: raw
// bytes at a baud rate, 8 data bits, no parity, one stop bit, no flow control.
//
// The modem lines are part of the interface on purpose: on a pseudo-terminal
// they cannot be set (the ioctls fail with ENOTTY), so tests put a decorator in
// front of the port that observes them and plays the part of the board's reset
// circuit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"

namespace zelvo::platform::serial {

struct OpenOptions {
  std::uint32_t baud_rate = 115200;
  // How long read() waits for the first byte.
  std::chrono::milliseconds read_timeout{250};
  // No other opener (of any process) gets the port while this one holds it.
  bool exclusive = true;
};

class Port {
 public:
  virtual ~Port() = default;

  // The device path the port was opened by.
  virtual const std::string& path() const = 0;

  // Waits up to the read time-out for data, then takes what has arrived, at most
  // `into.size()` bytes. 0 means the time-out passed without data; a failure
  // (the device went away included) is an error.
  virtual Result<std::size_t> read(std::span<std::uint8_t> into) = 0;
  virtual Status set_read_timeout(std::chrono::milliseconds timeout) = 0;

  // Writes every byte, waiting while the output queue is full, but no longer
  // than `limit` in all: a device that stops reading fails the write with
  // write_timeout_message instead of holding the caller for ever.
  virtual Status write_all(ByteView data, std::chrono::milliseconds limit) = 0;
  // Waits until every written byte has left the port, no longer than `limit`
  // (drain_timeout_message).
  virtual Status flush(std::chrono::milliseconds limit) = 0;
  // Drops whatever has been received and not read yet.
  virtual Status discard_input() = 0;

  virtual Status set_baud_rate(std::uint32_t baud_rate) = 0;
  virtual std::uint32_t baud_rate() const = 0;

  // Modem lines; `true` asserts the line. set_dtr_rts changes both in one step,
  // which a reset circuit driven by the two lines needs to avoid a glitch.
  virtual Status set_dtr(bool asserted) = 0;
  virtual Status set_rts(bool asserted) = 0;
  virtual Status set_dtr_rts(bool dtr, bool rts) = 0;
};

// "write timed out after {ms} ms with {left} of {total} bytes unsent (the
// device is not reading)".
std::string write_timeout_message(std::chrono::milliseconds limit, std::size_t left, std::size_t total);
// "flush timed out after {ms} ms with {queued} bytes still queued (the device
// is not reading)".
std::string drain_timeout_message(std::chrono::milliseconds limit, std::size_t queued);

// How a drain waits for an output queue to empty: asks `queued` for the bytes
// still waiting to leave, every `poll` until none are left, failing with
// drain_timeout_message once `limit` has passed (or with the query's failure).
Status wait_until_drained(const std::function<Result<std::size_t>()>& queued, std::chrono::milliseconds limit,
                          std::chrono::milliseconds poll = std::chrono::milliseconds(1));

using PortPtr = std::unique_ptr<Port>;

// How a module opens a port by path; tests substitute their own.
using PortOpener = std::function<Result<PortPtr>(const std::string& path, const OpenOptions& options)>;

}  // namespace zelvo::platform::serial
