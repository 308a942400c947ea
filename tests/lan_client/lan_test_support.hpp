/*
 * Lets a test on an ordinary thread drive coroutines and watch what they do in the background.
 * LanTest starts the runtime and then a controller that holds the fixture's key. A test passes a
 * coroutine to run and blocks for its result, or polls with eventually for effects that have no
 * future to wait on; both give up after kHang. RecordingApp guards its events with a mutex, so
 * they can be read while other threads emit.
 */
#pragma once

// Shared fixture of the LAN transport suites: a runtime, a simulated controller
// on 127.0.0.1, keys, captured log lines and a recording application handle.

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devsim/lan_controller.hpp"
#include "lan_client/keys.hpp"
#include "lan_client/limits.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/shell.hpp"
#include "support/log_capture.hpp"

namespace zelvo::lan_client::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using devsim::LanFaults;

// Bytes wrap modulo 256: with seed 1 they run 1, 14, 27, and index 20 gives 261, stored as 5.
// Different seeds differ in every byte.
inline Key make_key(std::uint8_t seed) {
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 13);
  return key;
}

inline std::string key_text(const Key& key) { return platform::encoding::base64_encode(key); }

inline long long ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Only reached when something hangs.
inline constexpr auto kHang = 10s;

// Blocks the calling thread, so call it from the test thread and not from a runtime worker. A
// timeout becomes an exception, which fails one test instead of hanging the suite.
template <class T>
T run(platform::runtime::Runtime& rt, asio::awaitable<T> task) {
  auto future = rt.spawn_future(std::move(task));
  if (future.wait_for(kHang) != std::future_status::ready) throw std::runtime_error("task did not finish");
  return future.get();
}

// Polls `done` until it holds or the hang limit passes.
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + kHang;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last check, as the condition may have come true during the final sleep.
  return done();
}

// A port on 127.0.0.1 that nothing listens on (bound, then released).
inline std::uint16_t closed_port() {
  asio::io_context context;
  // Port 0 lets the system choose a free port; the acceptor closes when the function returns.
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

using zelvo::testing::LogCapture;

// An application handle that keeps the events it is asked to emit.
class RecordingApp : public platform::shell::AppHandle {
 public:
  struct Event {
    std::string name;
    Json payload;
  };

  Status emit(std::string_view event, const platform::shell::Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), Json(payload)});
    return {};
  }
  Result<std::filesystem::path> app_data_dir() const override { return fail("no data dir"); }
  Result<std::filesystem::path> resource_dir() const override { return fail("no resource dir"); }
  // Runs the job at once on the calling thread, so it has finished when this returns.
  void run_on_main(std::function<void()> job) override { job(); }

  // Returns a copy, so the caller can walk the events without holding the lock.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

class LanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime must run first, because the controller works on its executor.
    rt.start();
    ASSERT_TRUE(device.start().has_value());
  }
  void TearDown() override { device.stop(); }

  // The controller is returned unstarted; the caller starts it.
  devsim::LanController make_device(const Key& k) {
    return devsim::LanController(rt.executor(), devsim::LanControllerOptions{.key = k});
  }

  // Declaration order matters: key comes before the members built from it, and rt before device,
  // so that device is destroyed while the runtime still exists.
  const Key key = make_key(1);
  const std::string key_b64 = key_text(key);
  platform::runtime::Runtime rt{{.worker_threads = 4, .blocking_threads = 2}};
  devsim::LanController device{rt.executor(), devsim::LanControllerOptions{.key = key}};
};

}  // namespace zelvo::lan_client::testing
