#pragma once

// Sends a simulated controller's notifications a little after the write that
// caused them, from a thread of its own: a real controller takes a moment to
// carry a command out, so its answer reaches the central after the write has
// been acknowledged. Each notification (or job) goes out when it is due;
// those due at the same moment keep the order they were posted in.

#include "platform/ble/sim_central.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace zelvo::devsim {

class ReplyQueue {
 public:
  struct Note {
    platform::ble::Uuid uuid;
    Bytes value;
    // How much later than the batch's delay this one goes (a paced reply).
    std::chrono::milliseconds after{0};
  };

  explicit ReplyQueue(std::chrono::milliseconds latency = std::chrono::milliseconds(0));
  // Stops the thread; a queue destroyed by a job of its own (the job held the
  // last owner of its controller) lets the thread end by itself.
  ~ReplyQueue();
  ReplyQueue(const ReplyQueue&) = delete;
  ReplyQueue& operator=(const ReplyQueue&) = delete;

  // Sends `notes` through `notify` once the latency has passed since now.
  void post(platform::ble::SimNotify notify, std::vector<Note> notes);
  // As post, `delay` from now instead of the latency.
  void post(platform::ble::SimNotify notify, std::vector<Note> notes, std::chrono::milliseconds delay);
  // Runs `job` on the queue's thread `delay` from now, in turn with the notes.
  void post_job(std::function<void()> job, std::chrono::milliseconds delay);

  struct Shared;

 private:
  const std::chrono::milliseconds latency_;
  std::shared_ptr<Shared> shared_;
  std::thread worker_;
};

}  // namespace zelvo::devsim
