#include "devsim/reply_queue.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace zelvo::devsim {

using Clock = std::chrono::steady_clock;

// Owned by the queue and by its thread, so the thread may outlive the queue.
struct ReplyQueue::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  // By due time, then by the order posted.
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> due;
  std::uint64_t posted = 0;

  void add(Clock::time_point at, std::function<void()> job) {
    due.emplace(std::pair{at, posted++}, std::move(job));
  }

  static void run(std::shared_ptr<Shared> self) {
    std::unique_lock lock(self->mutex);
    while (!self->stop) {
      if (self->due.empty()) {
        self->wake.wait(lock, [&] { return self->stop || !self->due.empty(); });
        continue;
      }
      const auto at = self->due.begin()->first.first;
      if (Clock::now() < at) {
        // Woken early by a post, which may be due sooner, or by the stop.
        self->wake.wait_until(lock, at, [&] { return self->stop || self->due.begin()->first.first < at; });
        continue;
      }
      auto job = std::move(self->due.begin()->second);
      self->due.erase(self->due.begin());
      lock.unlock();
      job();
      // What the job held goes here, outside the lock: it may be the last
      // owner of the queue itself.
      job = nullptr;
      lock.lock();
    }
  }
};

ReplyQueue::ReplyQueue(std::chrono::milliseconds latency)
    : latency_(latency), shared_(std::make_shared<Shared>()), worker_(&Shared::run, shared_) {}

ReplyQueue::~ReplyQueue() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->wake.notify_all();
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

void ReplyQueue::post(platform::ble::SimNotify notify, std::vector<Note> notes) {
  post(std::move(notify), std::move(notes), latency_);
}

void ReplyQueue::post(platform::ble::SimNotify notify, std::vector<Note> notes, std::chrono::milliseconds delay) {
  const auto now = Clock::now();
  {
    std::lock_guard lock(shared_->mutex);
    auto target = std::make_shared<platform::ble::SimNotify>(std::move(notify));
    for (auto& n : notes) {
      shared_->add(now + delay + n.after, [target, uuid = std::move(n.uuid), value = std::move(n.value)]() mutable {
        (*target)(uuid, std::move(value));
      });
    }
  }
  shared_->wake.notify_all();
}

void ReplyQueue::post_job(std::function<void()> job, std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->add(Clock::now() + delay, std::move(job));
  }
  shared_->wake.notify_all();
}

}  // namespace zelvo::devsim
