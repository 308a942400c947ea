#include "devsim/reply_queue.hpp"

namespace zelvo::devsim {

ReplyQueue::ReplyQueue(std::chrono::milliseconds latency)
    : latency_(latency), worker_([this](std::stop_token stop) { run(stop); }) {}

ReplyQueue::~ReplyQueue() {
  worker_.request_stop();
  wake_.notify_all();
}

void ReplyQueue::post(platform::ble::SimNotify notify, std::vector<Note> notes) {
  {
    std::lock_guard lock(mutex_);
    batches_.push_back({std::chrono::steady_clock::now() + latency_, std::move(notify), std::move(notes)});
  }
  wake_.notify_all();
}

void ReplyQueue::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (batches_.empty()) {
      wake_.wait(lock, stop, [&] { return !batches_.empty(); });
      continue;
    }
    const auto due = batches_.front().due;
    if (std::chrono::steady_clock::now() < due) {
      wake_.wait_until(lock, stop, due, [] { return false; });
      continue;
    }
    auto batch = std::move(batches_.front());
    batches_.pop_front();
    lock.unlock();
    for (auto& n : batch.notes) batch.notify(n.uuid, std::move(n.value));
    lock.lock();
  }
}

}  // namespace zelvo::devsim
