/*
 * Grants a lock to coroutines without blocking their threads. lock() takes a free lock at once or
 * parks a Waiter in a queue; unlock(), reached through Guard, pops the oldest one and resumes it
 * with a new Guard. mutex_ is held just for the bookkeeping, and the queued flag decides under it
 * whether a grant or a cancellation gets to resume a waiter.
 */
#include "platform/runtime/async_mutex.hpp"

#include "platform/runtime/detail/wait.hpp"

#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <system_error>
#include <utility>

namespace zelvo::platform::runtime {

struct AsyncMutex::Waiter : detail::Waiter<std::error_code, Guard> {
  using detail::Waiter<std::error_code, Guard>::Waiter;
};

AsyncMutex::Guard::Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // Releases the lock held so far before taking over the other one, or its queue would never
    // advance.
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
  if (auto* mutex = std::exchange(mutex_, nullptr)) mutex->unlock();
}

AsyncMutex::AsyncMutex() = default;

AsyncMutex::~AsyncMutex() {
  // Waiters still parked here are destroyed with their coroutines; a correct
  // program has none left.
  std::deque<std::shared_ptr<Waiter>> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(waiters_);
  }
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  bool acquired = false;
  {
    std::lock_guard lock(mutex_);
    if (!locked_) locked_ = acquired = true;
  }
  if (acquired) co_return Guard(this);

  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, Guard)>(
      [this](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<Waiter>(
            detail::resume_on_own_executor<std::error_code, Guard>(std::move(handler)));
        // Installed before the waiter is visible to unlock(), so a grant can never
        // race the installation.
        detail::on_cancel(slot, [this, weak = std::weak_ptr<Waiter>(waiter)] {
          if (auto w = weak.lock()) cancel(w);
        });
        enqueue(std::move(waiter));
      },
      asio::use_awaitable);
}

void AsyncMutex::enqueue(std::shared_ptr<Waiter> waiter) {
  {
    std::lock_guard lock(mutex_);
    if (locked_) {
      waiters_.push_back(std::move(waiter));
      return;
    }
    // Released between the fast path and here.
    locked_ = true;
    // Never entered the queue, but the cancellation handler is already installed: clearing the
    // flag makes a late cancel() return without resuming a second time.
    waiter->queued = false;
  }
  std::move(waiter->resume)(std::error_code{}, Guard(this));
}

void AsyncMutex::cancel(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(mutex_);
    if (!waiter->queued) return;  // already granted: the coroutine gets the lock
    waiter->queued = false;
    std::erase(waiters_, waiter);
  }
  std::move(waiter->resume)(asio::error::operation_aborted, Guard{});
}

void AsyncMutex::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->queued = false;
  }
  // locked_ stays true across the handover: if B and C wait, B gets the lock and a newcomer queues
  // behind C. Resuming must happen outside mutex_, because a handler whose context has shut down
  // drops the Guard right here, which calls unlock() again.
  std::move(next->resume)(std::error_code{}, Guard(this));
}

}  // namespace zelvo::platform::runtime
