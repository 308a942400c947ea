#pragma once

// What the USB suites share: a port list of the test's choosing, short limits,
// firmware images built to order, and an application handle that records the
// events it is asked to send.

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "devsim/usb_device.hpp"
#include "firmware_flash/env.hpp"
#include "platform/common/bytes.hpp"
#include "platform/serial/enumerator.hpp"
#include "platform/shell/shell.hpp"

namespace zelvo::firmware_flash::testing {

using namespace std::chrono_literals;

// A serial line whose far end has stopped reading: a pty pair whose master
// nobody reads, its queue filled up to the last byte it takes, so that any
// further write has to wait for room that never comes.
class StalledLine {
 public:
  StalledLine() {
    std::array<char, 256> name{};
    if (::openpty(&master_, &slave_, name.data(), nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    path_ = name.data();
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    const int filler = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const std::array<char, 4096> block{};
    auto fill = [&] {
      bool wrote = false;
      while (::write(filler, block.data(), block.size()) > 0) wrote = true;
      return wrote;
    };
    // The kernel moves queued bytes on to the reading side's buffer a moment
    // later, which frees room again: fill until a pause frees none.
    while (fill() || (std::this_thread::sleep_for(20ms), fill())) {
    }
    ::close(filler);
  }
  ~StalledLine() {
    hang_up();
    ::close(slave_);
  }
  StalledLine(const StalledLine&) = delete;
  StalledLine& operator=(const StalledLine&) = delete;

  const std::string& path() const { return path_; }
  // The far end goes away: a write still waiting for room fails.
  void hang_up() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// Runs `work` on a thread of its own; when it has not ended within 5 s the
// line hangs up so that a write waiting for ever comes back, and the outcome
// is nullopt.
template <class F>
auto bounded_on(StalledLine& line, F work) -> std::optional<decltype(work())> {
  auto running = std::async(std::launch::async, std::move(work));
  if (running.wait_for(5s) != std::future_status::ready) {
    line.hang_up();
    (void)running.get();
    return std::nullopt;
  }
  return running.get();
}

class FakeEnumerator final : public platform::serial::Enumerator {
 public:
  explicit FakeEnumerator(Result<std::vector<platform::serial::PortRecord>> records) : records_(std::move(records)) {}
  Result<std::vector<platform::serial::PortRecord>> list() override { return records_; }

 private:
  Result<std::vector<platform::serial::PortRecord>> records_;
};

inline platform::serial::PortRecord usb_record(std::string path, std::uint16_t vid, std::uint16_t pid = 0x1001,
                                               std::optional<std::string> product = std::nullopt) {
  return {std::move(path), platform::serial::Transport::usb, vid, pid, std::move(product)};
}

// Limits that keep a suite fast; the reply limits stay generous, as they only
// matter when something is wrong.
inline Limits fast_limits() {
  Limits l;
  l.console_settle = 20ms;
  l.console_reply = 400ms;
  l.console_resend = 60ms;
  l.console_read = 20ms;
  l.reset_hold = 1ms;
  l.reset_boot_hold = 1ms;
  l.usb_jtag_step = 1ms;
  l.connect_attempts = 3;
  l.sync_tries = 3;
  l.sync_reply = 50ms;
  l.command_reply = 3000ms;
  l.baud_settle = 1ms;
  l.erase_per_mib = 1000ms;
  l.write_per_mib = 1000ms;
  l.md5_per_mib = 1000ms;
  l.hard_reset_hold = 1ms;
  return l;
}

// An environment in which `device` is the one USB port, with the identity given.
inline UsbEnv env_for(devsim::UsbDevice& device, std::uint16_t vid, std::uint16_t pid = 0x1001) {
  std::vector<platform::serial::PortRecord> records{
      {"/dev/ttyS0", platform::serial::Transport::native, 0, 0, std::nullopt},
      usb_record(device.port_path(), vid, pid, "Zelvo controller"),
  };
  return UsbEnv{std::make_shared<FakeEnumerator>(std::move(records)), device.opener(), fast_limits()};
}

struct Partition {
  std::uint32_t offset;
  std::uint32_t size;
};

// An ESP image of `size` bytes: magic, the flash-size byte at 3, a partition
// table at 0x8000 when `partitions` is not empty (closed by 0xFF bytes), and
// content that compresses about as well as firmware does (repeats within
// deflate's window).
inline Bytes make_image(std::size_t size, std::uint8_t flash_byte = 0x2F, std::vector<Partition> partitions = {},
                        std::uint32_t seed = 7) {
  Bytes image(size);
  std::mt19937 rng(seed);
  for (std::size_t at = 0; at < size; at += 64) {
    const std::size_t n = std::min<std::size_t>(64, size - at);
    if (at >= 256 && rng() % 2 == 0) {
      const std::size_t from = at - 64 * (1 + rng() % std::min<std::size_t>(at / 64, 256));
      for (std::size_t i = 0; i < n; ++i) image[at + i] = image[from + i];
    } else {
      for (std::size_t i = 0; i < n; ++i) image[at + i] = static_cast<std::uint8_t>(rng());
    }
  }
  image[0] = 0xE9;
  if (size > 3) image[3] = flash_byte;
  if (!partitions.empty() && size >= 0x9000) {
    std::fill(image.begin() + 0x8000, image.begin() + 0x9000, 0xFF);
    std::size_t at = 0x8000;
    for (const auto& p : partitions) {
      image[at] = 0xAA;
      image[at + 1] = 0x50;
      image[at + 2] = 0x00;
      image[at + 3] = 0x00;
      for (int i = 0; i < 4; ++i) image[at + 4 + i] = static_cast<std::uint8_t>(p.offset >> (8 * i));
      for (int i = 0; i < 4; ++i) image[at + 8 + i] = static_cast<std::uint8_t>(p.size >> (8 * i));
      at += 32;
    }
  }
  return image;
}

// An application handle with a resource directory of the test's choosing.
class RecordingApp final : public platform::shell::AppHandle {
 public:
  explicit RecordingApp(Result<std::filesystem::path> resources) : resources_(std::move(resources)) {}

  Status emit(std::string_view event, const platform::shell::Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    return {};
  }
  Result<std::filesystem::path> app_data_dir() const override { return fail("no data directory in tests"); }
  Result<std::filesystem::path> resource_dir() const override { return resources_; }
  void run_on_main(std::function<void()> job) override { job(); }

  std::vector<std::pair<std::string, platform::shell::Json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  Result<std::filesystem::path> resources_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, platform::shell::Json>> events_;
};

// A scratch resource directory, removed with the object.
class ScratchResources {
 public:
  ScratchResources() {
    path_ = std::filesystem::temp_directory_path() /
            ("zelvo-resources-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(path_ / "firmware");
  }
  ~ScratchResources() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

  void put(std::string_view relative, ByteView bytes) const {
    std::ofstream out(path_ / relative, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path path_;
};

}  // namespace zelvo::firmware_flash::testing
