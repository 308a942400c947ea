/*
 * Passes the turn on a lane from holder to holder: locked_ stays true through a hand-over and
 * falls only when all three queues are empty. lock() takes a free lane at once or parks a Waiter;
 * unlock() and step_aside() pick the next waiter under mutex_ and resume it after releasing that
 * mutex. A waiter's queued flag, changed under mutex_, settles whether a grant or a cancel resumes
 * it. A holder that steps aside parks in returning_, and its lent_ connection goes with each
 * urgent grant meanwhile.
 */
#include "lan_client/lane.hpp"

#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

#include "platform/runtime/detail/wait.hpp"

namespace zelvo::lan_client {

namespace detail = platform::runtime::detail;

struct Lane::Waiter : detail::Waiter<std::error_code, Guard> {
  using detail::Waiter<std::error_code, Guard>::Waiter;
};

Lane::Guard::Guard(Guard&& other) noexcept
    : lane_(std::exchange(other.lane_, nullptr)), lent_(std::move(other.lent_)) {}

Lane::Guard& Lane::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    lane_ = std::exchange(other.lane_, nullptr);
    lent_ = std::move(other.lent_);
  }
  return *this;
}

Lane::Guard::~Guard() { unlock(); }

void Lane::Guard::unlock() {
  // Dropped before the hand-over, so this guard no longer shares the connection when its lender
  // may resume.
  lent_.reset();
  // lane_ is cleared first, so a second unlock, or the destructor after an explicit one, does
  // nothing.
  if (auto* lane = std::exchange(lane_, nullptr)) lane->unlock();
}

Lane::~Lane() {
  // Waiters still parked here go with their coroutines; a correct program has none.
  std::deque<std::shared_ptr<Waiter>> left[3];
  // `left` is declared before this lock, so the waiters are destroyed after mutex_ is released,
  // and whatever their destruction runs may take it.
  std::lock_guard lock(mutex_);
  left[0].swap(urgent_);
  left[1].swap(returning_);
  left[2].swap(in_order_);
}

asio::awaitable<Lane::Guard> Lane::lock(LaneTurn turn) {
  bool acquired = false;
  {
    std::lock_guard lock(mutex_);
    if (!locked_) locked_ = acquired = true;
  }
  // mutex_ is already released: a std::mutex must not stay locked across a co_await, which may
  // resume on another thread.
  if (acquired) co_return Guard(this);
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, Guard)>(
      [this, turn](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter =
            std::make_shared<Waiter>(detail::resume_on_own_executor<std::error_code, Guard>(std::move(handler)));
        // Installed before the waiter is visible to unlock(), so a grant never
        // races the installation.
        detail::on_cancel(slot, [this, weak = std::weak_ptr<Waiter>(waiter)] {
          if (auto w = weak.lock()) cancel(w);
        });
        enqueue(std::move(waiter), turn);
      },
      asio::use_awaitable);
}

bool Lane::urgent_waiting() const {
  std::lock_guard lock(mutex_);
  return !urgent_.empty();
}

asio::awaitable<void> Lane::step_aside(Guard& held, const std::shared_ptr<LentConnection>& lend) {
  if (!held.owns_lock() || !urgent_waiting()) co_return;
  // Cleared without unlock(), so locked_ stays true and no newcomer takes the lane by the fast
  // path.
  held.lane_ = nullptr;  // the turn now travels through the queues
  auto regained = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, Guard)>(
      [this, &lend](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter =
            std::make_shared<Waiter>(detail::resume_on_own_executor<std::error_code, Guard>(std::move(handler)));
        detail::on_cancel(slot, [this, weak = std::weak_ptr<Waiter>(waiter)] {
          if (auto w = weak.lock()) cancel(w);
        });
        Grant next;
        {
          std::lock_guard lock(mutex_);
          // Parked and picked under one lock: with this entry queued, next_locked() surely returns
          // a waiter, so the resume below needs no null check.
          returning_.push_back(std::move(waiter));
          lent_ = lend;
          // The urgent caller seen waiting, unless it gave up meanwhile: then
          // whoever comes next, this holder itself at the latest.
          next = next_locked();
        }
        std::move(next.waiter->resume)(std::error_code{}, Guard(this, std::move(next.lent)));
      },
      asio::use_awaitable);
  held = std::move(regained);
}

// With urgent A, lender R and in-order B queued, successive calls grant A with lent_, then R,
// which clears lent_, then B with no connection.
Lane::Grant Lane::next_locked() {
  for (auto* queue : {&urgent_, &returning_, &in_order_}) {
    if (queue->empty()) continue;
    Grant next{std::move(queue->front()), {}};
    queue->pop_front();
    next.waiter->queued = false;
    if (queue == &urgent_) {
      next.lent = lent_;
    } else if (queue == &returning_) {
      lent_.reset();  // the lender has its connection back
    }
    return next;
  }
  return {};
}

void Lane::enqueue(std::shared_ptr<Waiter> waiter, LaneTurn turn) {
  {
    std::lock_guard lock(mutex_);
    if (locked_) {
      (turn == LaneTurn::urgent ? urgent_ : in_order_).push_back(std::move(waiter));
      return;
    }
    // Released between the fast path and here.
    locked_ = true;
    waiter->queued = false;
  }
  std::move(waiter->resume)(std::error_code{}, Guard(this));
}

void Lane::cancel(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(mutex_);
    if (!waiter->queued) return;  // already granted: the coroutine gets the lane
    waiter->queued = false;
    // A lender that gives up while stepped aside lends no more.
    if (std::erase(returning_, waiter) != 0) lent_.reset();
    for (auto* queue : {&urgent_, &in_order_}) std::erase(*queue, waiter);
  }
  // The empty Guard owns no lane, so destroying it hands no turn on.
  std::move(waiter->resume)(asio::error::operation_aborted, Guard{});
}

void Lane::unlock() {
  Grant next;
  {
    std::lock_guard lock(mutex_);
    next = next_locked();
    if (!next.waiter) {
      locked_ = false;
      return;
    }
  }
  // Resumed outside mutex_, since the coroutine may come back to this lane and the mutex is not
  // recursive.
  std::move(next.waiter->resume)(std::error_code{}, Guard(this, std::move(next.lent)));
}

std::string lane_text(std::string_view ip, std::uint16_t port) {
  std::string text(ip);
  text += ':';
  text += std::to_string(port);
  return text;
}

LaneLock LaneRegistry::lock_for(std::string_view lane) {
  std::lock_guard lock(mutex_);
  // A first use inserts a null handle and fills it under the same lock, so concurrent first
  // callers share one Lane.
  auto [it, inserted] = locks_.try_emplace(std::string(lane));
  if (inserted) it->second = std::make_shared<Lane>();
  return it->second;
}

LaneRegistry& process_lanes() {
  static LaneRegistry registry;
  return registry;
}

}  // namespace zelvo::lan_client
