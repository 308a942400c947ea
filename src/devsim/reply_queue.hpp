#pragma once

// Sends a simulated controller's notifications a little after the write that
// caused them, in order, from a thread of its own: a real controller takes a
// moment to carry a command out, so its answer reaches the central after the
// write has been acknowledged.

#include "platform/ble/sim_central.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvo::devsim {

class ReplyQueue {
 public:
  struct Note {
    platform::ble::Uuid uuid;
    Bytes value;
  };

  explicit ReplyQueue(std::chrono::milliseconds latency);
  ~ReplyQueue();
  ReplyQueue(const ReplyQueue&) = delete;
  ReplyQueue& operator=(const ReplyQueue&) = delete;

  // Sends `notes` through `notify` once the latency has passed since now.
  void post(platform::ble::SimNotify notify, std::vector<Note> notes);

 private:
  struct Batch {
    std::chrono::steady_clock::time_point due;
    platform::ble::SimNotify notify;
    std::vector<Note> notes;
  };
  void run(std::stop_token stop);

  const std::chrono::milliseconds latency_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Batch> batches_;
  std::jthread worker_;  // last: stops and joins before the queue goes
};

}  // namespace zelvo::devsim
