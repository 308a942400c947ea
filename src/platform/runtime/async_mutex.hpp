#pragma once

#include <asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>

namespace zelvo::platform::runtime {

// An asynchronous lock for state shared by coroutines on several runtime threads.
// Waiters are granted the lock strictly in arrival order; on unlock the lock is
// handed to the next waiter directly, so a newcomer never overtakes the queue.
//
// A waiter that is cancelled through its cancellation slot (with_timeout giving
// up, an awaitable-operator race) leaves the queue and sees
// asio::error::operation_aborted. A grant in flight to a waiter is carried as a
// Guard inside its completion, so a waiter that is destroyed before it resumes
// (its executor shut down) still releases the lock.
//
// The mutex must outlive every waiter and every Guard.
class AsyncMutex {
 public:
  // Move-only ownership of the lock; unlocking hands it to the next waiter.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    bool owns_lock() const { return mutex_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();

 private:
  struct Waiter;
  friend struct Waiter;

  void enqueue(std::shared_ptr<Waiter> waiter);
  void cancel(const std::shared_ptr<Waiter>& waiter);
  void unlock();

  std::mutex mutex_;  // guards the fields below
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace zelvo::platform::runtime
