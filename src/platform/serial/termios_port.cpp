#include "platform/serial/termios_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace zelvo::platform::serial {
namespace {

std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// A tty whose far end hung up answers reads and writes with EIO (ENXIO once it
// is gone for good): to the user that is the cable being pulled.
std::string transfer_error(int code) {
  if (code == EIO || code == ENXIO) return "the device was disconnected (" + os_error(code) + ")";
  return os_error(code);
}

std::string os_error() { return os_error(errno); }

Result<speed_t> speed_for(std::uint32_t baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
#ifdef B460800
    case 460800: return B460800;
#endif
#ifdef B921600
    case 921600: return B921600;
#endif
#ifdef B1500000
    case 1500000: return B1500000;
#endif
#ifdef B2000000
    case 2000000: return B2000000;
#endif
    default: return fail("unsupported baud rate " + std::to_string(baud));
  }
}

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds until(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds::zero(),
                  std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
}

// Waits until `fd` is ready for `events` or the deadline passes: true when
// ready (a hang-up counts: the next read or write reports it), false at the
// deadline.
Result<bool> ready_before(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(until(deadline).count()));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return fail(os_error());
  }
}

// The descriptor stays non-blocking for its whole life: every wait is a poll
// with a deadline, so neither a read nor a write can outlast its limit.
class TermiosPort final : public Port {
 public:
  TermiosPort(std::string path, int fd, bool exclusive, std::uint32_t baud, std::chrono::milliseconds timeout)
      : path_(std::move(path)), fd_(fd), exclusive_(exclusive), baud_(baud), timeout_(timeout) {}

  ~TermiosPort() override {
#ifdef TIOCNXCL
    // The exclusive mark belongs to the terminal, not to this descriptor.
    if (exclusive_) ::ioctl(fd_, TIOCNXCL);
#endif
    ::close(fd_);  // also drops the flock
  }

  const std::string& path() const override { return path_; }

  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    if (into.empty()) return 0;
    const auto deadline = Clock::now() + timeout_;
    for (;;) {
      auto ready = ready_before(fd_, POLLIN, deadline);
      if (!ready) return fail(ready.error());
      if (!*ready) return 0;
      const ssize_t n = ::read(fd_, into.data(), into.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return fail("the device was disconnected (end of file)");
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(transfer_error(errno));
    }
  }

  Status set_read_timeout(std::chrono::milliseconds timeout) override {
    timeout_ = timeout < std::chrono::milliseconds::zero() ? std::chrono::milliseconds::zero() : timeout;
    return {};
  }

  Status write_all(ByteView data, std::chrono::milliseconds limit) override {
    const auto deadline = Clock::now() + limit;
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return fail(transfer_error(errno));
      // The output queue is full: wait for room until the deadline.
      auto ready = ready_before(fd_, POLLOUT, deadline);
      if (!ready) return fail(ready.error());
      if (!*ready) return fail(write_timeout_message(limit, data.size() - done, data.size()));
    }
    return {};
  }

  // tcdrain would wait without limit for a device that stopped reading (flow
  // control held, a stalled USB bridge): the queue is watched instead.
  Status flush(std::chrono::milliseconds limit) override {
    return wait_until_drained(
        [this]() -> Result<std::size_t> {
          int queued = 0;
          if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) return fail(os_error());
          return static_cast<std::size_t>(std::max(queued, 0));
        },
        limit);
  }

  Status discard_input() override {
    if (::tcflush(fd_, TCIFLUSH) != 0) return fail(os_error());
    return {};
  }

  Status set_baud_rate(std::uint32_t baud) override {
    auto speed = speed_for(baud);
    if (!speed) return fail(speed.error());
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) return fail(os_error());
    if (::cfsetispeed(&t, *speed) != 0 || ::cfsetospeed(&t, *speed) != 0) return fail(os_error());
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) return fail(os_error());
    baud_ = baud;
    return {};
  }

  std::uint32_t baud_rate() const override { return baud_; }

  Status set_dtr(bool asserted) override { return set_line(TIOCM_DTR, asserted); }
  Status set_rts(bool asserted) override { return set_line(TIOCM_RTS, asserted); }

  Status set_dtr_rts(bool dtr, bool rts) override {
    int bits = 0;
    if (::ioctl(fd_, TIOCMGET, &bits) != 0) return fail(os_error());
    bits = dtr ? (bits | TIOCM_DTR) : (bits & ~TIOCM_DTR);
    bits = rts ? (bits | TIOCM_RTS) : (bits & ~TIOCM_RTS);
    if (::ioctl(fd_, TIOCMSET, &bits) != 0) return fail(os_error());
    return {};
  }

 private:
  Status set_line(int line, bool asserted) {
    int bits = line;
    if (::ioctl(fd_, asserted ? TIOCMBIS : TIOCMBIC, &bits) != 0) return fail(os_error());
    return {};
  }

  std::string path_;
  int fd_;
  bool exclusive_;
  std::uint32_t baud_;
  std::chrono::milliseconds timeout_;
};

Status configure(int fd, speed_t speed) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return fail(os_error());
  ::cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~(CSTOPB | PARENB | CSIZE);
  t.c_cflag |= CS8;
#ifdef CRTSCTS
  t.c_cflag &= ~CRTSCTS;
#endif
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return fail(os_error());
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return fail(os_error());
  return {};
}

}  // namespace

Result<PortPtr> open_termios_port(const std::string& path, const OpenOptions& options) {
  auto speed = speed_for(options.baud_rate);
  if (!speed) return fail(speed.error());
  // Non-blocking, so the open does not wait for a carrier and no transfer can
  // block past its limit.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(os_error());
  auto close_with = [fd](std::string message) {
    ::close(fd);
    return fail(std::move(message));
  };
  if (!::isatty(fd)) return close_with("not a terminal device");
  if (options.exclusive) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return close_with("the port is busy (another program holds it open)");
      return close_with(os_error());
    }
#ifdef TIOCEXCL
    if (::ioctl(fd, TIOCEXCL) != 0) return close_with(os_error());
#endif
  }
  if (auto ok = configure(fd, *speed); !ok) return close_with(ok.error());
  return std::make_unique<TermiosPort>(path, fd, options.exclusive, options.baud_rate, options.read_timeout);
}

PortOpener termios_opener() {
  return [](const std::string& path, const OpenOptions& options) { return open_termios_port(path, options); };
}

}  // namespace zelvo::platform::serial
