#pragma once

// Parking a coroutine on one of our own primitives (mutex, channels, timeout
// race) and waking it later from any thread.
//
// A parked coroutine is represented by its completion handler, type-erased into
// a Resume. Resuming never runs the coroutine inline: it posts to the handler's
// own executor, so the waker may hold locks or run on a foreign thread (the
// blocking pool, the main thread) without the coroutine ever running there.
//
// Every parked handler is also known to the parking lot of its execution
// context. Shutting the context down (Runtime::stop) destroys the handlers
// still parked there, as the context destroys the handlers it has queued: a
// task waiting on a channel or lock that only it can reach (its own frame holds
// the other end) would otherwise keep itself, and all it holds, alive for ever.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/steady_timer.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace zelvo::platform::runtime {

using Duration = std::chrono::steady_clock::duration;

}  // namespace zelvo::platform::runtime

namespace zelvo::platform::runtime::detail {

template <class... Args>
using Resume = std::move_only_function<void(Args...)>;

// One parked handler as its parking lot sees it.
class Parked {
 public:
  virtual ~Parked() = default;
  // Destroys the handler unless it was already taken to be resumed.
  virtual void drop() = 0;
};

// The parked handlers of one execution context.
class ParkingLot {
 public:
  // The lot of `context`, created on first use.
  static std::shared_ptr<ParkingLot> of(asio::execution_context& context);

  // Registers `parked` unless the context is already shut down.
  void enter(const std::shared_ptr<Parked>& parked);
  void leave(const Parked* parked);
  // True once the context was shut down: nothing posted to it would run.
  bool closed() const;
  // Called by the context's shutdown: refuses new entries and drops every
  // handler parked so far (outside the lot's lock, since destroying one
  // coroutine frame may wake or destroy others).
  void close_and_drop();

 private:
  mutable std::mutex mutex_;  // guards the fields below
  bool closed_ = false;
  std::unordered_map<const Parked*, std::weak_ptr<Parked>> parked_;
};

template <class Handler, class... Args>
class ParkedHandler final : public Parked {
 public:
  ParkedHandler(Handler handler, std::shared_ptr<ParkingLot> lot)
      : handler_(std::move(handler)), lot_(std::move(lot)) {}
  ~ParkedHandler() override { lot_->leave(this); }

  void drop() override { (void)take(); }

  void resume(Args... args) {
    auto handler = take();
    if (!handler) return;  // dropped by a shutdown, or resumed already
    lot_->leave(this);
    if (lot_->closed()) return;  // the handler, and the frame it owns, end here
    auto executor = asio::get_associated_executor(*handler);
    asio::post(executor, [handler = std::move(*handler), ... args = std::move(args)]() mutable {
      std::move(handler)(std::move(args)...);
    });
  }

 private:
  std::optional<Handler> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(handler_, std::nullopt);
  }

  std::mutex mutex_;  // guards handler_
  std::optional<Handler> handler_;
  std::shared_ptr<ParkingLot> lot_;
};

// Wraps an Asio completion handler so that calling the result posts the handler,
// with the given arguments, to the handler's associated executor. Call at most
// once. Once that executor's context is shut down the handler is destroyed
// instead, which releases the parked coroutine frame (and anything it carries,
// such as a guard).
template <class... Args, class Handler>
Resume<Args...> resume_on_own_executor(Handler handler) {
  auto executor = asio::get_associated_executor(handler);
  auto lot = ParkingLot::of(asio::query(executor, asio::execution::context));
  auto parked = std::make_shared<ParkedHandler<Handler, Args...>>(std::move(handler), lot);
  lot->enter(parked);
  return [parked = std::move(parked)](Args... args) mutable { parked->resume(std::move(args)...); };
}

// One parked coroutine. `queued` is guarded by the owner's mutex; whoever flips it
// to false (a wake or a cancellation) owns `resume` and calls it after unlocking.
template <class... Args>
struct Waiter {
  explicit Waiter(Resume<Args...> r) : resume(std::move(r)) {}
  Resume<Args...> resume;
  bool queued = true;
};

// Cancellation handler installed into a parked coroutine's cancellation slot.
// It must only refer weakly to what it touches: the slot may keep it after the
// coroutine has been woken (until the coroutine actually resumes and clears it).
template <class F>
class OnCancel {
 public:
  explicit OnCancel(F f) : f_(std::move(f)) {}
  void operator()(asio::cancellation_type type) {
    if (type != asio::cancellation_type::none) f_();
  }

 private:
  F f_;
};

template <class F>
void on_cancel(asio::cancellation_slot slot, F f) {
  if (slot.is_connected()) slot.template emplace<OnCancel<F>>(std::move(f));
}

// Takes a parked waiter off its queue and resumes it with
// `why` (cancelled, or its own deadline passed), unless a wake took it first.
template <class State, class W, class... Args>
auto cancel_waiter(std::weak_ptr<State> weak_state, std::weak_ptr<W> weak_waiter,
                   std::deque<std::shared_ptr<W>> State::*queue, std::error_code why, Args... aborted) {
  return [=] {
    auto s = weak_state.lock();
    auto w = weak_waiter.lock();
    if (!s || !w) return;
    {
      std::lock_guard lock(s->mutex);
      if (!w->queued) return;
      w->queued = false;
      std::erase((*s).*queue, w);
    }
    std::move(w->resume)(why, aborted...);
  };
}

// Under the owner's lock, once the waiter is queued: its own time limit. Armed
// under the lock so that no wake can resume the waiting frame, and destroy the
// timer it owns, before the wait is set.
template <class Expire>
void arm_wait_deadline(asio::steady_timer* deadline, Expire expire) {
  if (!deadline) return;
  deadline->async_wait([expire = std::move(expire)](std::error_code ec) mutable {
    if (!ec) expire();
  });
}

}  // namespace zelvo::platform::runtime::detail
