#pragma once

// Time limits for coroutines.
//
// with_timeout() races an operation against a deadline. The operation runs as a
// task of its own; when the deadline wins, the operation is sent a terminal
// cancellation and the caller resumes with a failure, without waiting for the
// operation to react. An operation that ignores cancellation is abandoned: it
// runs to its end unobserved and its late result is destroyed. One that blocks
// its thread delays the caller by kDeadlineGrace at most. So the operation must
// own what it uses (it may outlive the caller's frame). The waits of this
// module (AsyncMutex::lock, channel recv/send) leave their queues before the
// caller resumes, so a timed-out wait takes no lock or value with it.
//
// The caller's own cancellation is not forwarded: its wait ends at the deadline
// at the latest.

#include "platform/common/result.hpp"
#include "platform/runtime/detail/wait.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zelvo::platform::runtime {

using Duration = std::chrono::steady_clock::duration;

// "timed out after 15000 ms": the failure text of with_timeout.
std::string timeout_message(Duration limit);

// Suspends for `duration` on the current executor. Cancellable (throws
// asio::error::operation_aborted).
asio::awaitable<void> sleep_for(Duration duration);

namespace detail {

// How long the deadline waits for the operation's strand before resuming the
// caller from the timer's strand instead (the operation is blocking its thread).
inline constexpr auto kDeadlineGrace = std::chrono::milliseconds(10);

template <class T>
struct TimeoutRace {
  struct TimedOut {};
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  using Outcome = std::variant<TimedOut, Value, std::exception_ptr>;

  // The operation runs on its own strand, so the deadline can cancel it between
  // two of its steps and only then resume the caller: a channel wait or lock
  // wait has left its queue by the time the caller runs again, and no value or
  // lock goes to the abandoned side. The timer has a strand of its own so the
  // deadline still fires while the operation's strand is busy.
  explicit TimeoutRace(const asio::any_io_executor& executor)
      : op_strand(asio::make_strand(executor)),
        timer_strand(asio::make_strand(executor)),
        timer(timer_strand) {}

  // The first side to claim the caller decides the outcome; the other gets an
  // empty Resume.
  Resume<Outcome> claim() {
    std::lock_guard lock(mutex);
    return std::exchange(waiting, nullptr);
  }

  bool settled() {
    std::lock_guard lock(mutex);
    return !waiting;
  }

  void stop_timer(const std::shared_ptr<TimeoutRace>& self) {
    asio::dispatch(timer_strand, [self] { self->timer.cancel(); });
  }

  asio::strand<asio::any_io_executor> op_strand;
  asio::strand<asio::any_io_executor> timer_strand;
  asio::steady_timer timer;          // used on timer_strand only
  asio::cancellation_signal cancel;  // emitted on op_strand only
  std::mutex mutex;                  // guards `waiting`
  Resume<Outcome> waiting;           // the caller, until claimed
};

template <class T>
asio::awaitable<void> run_abandonable(std::shared_ptr<TimeoutRace<T>> race, asio::awaitable<T> op) {
  typename TimeoutRace<T>::Outcome outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      outcome.template emplace<1>();
    } else {
      outcome.template emplace<1>(co_await std::move(op));
    }
  } catch (...) {
    outcome = std::current_exception();
  }
  if (auto resume = race->claim()) {
    resume(std::move(outcome));
    race->stop_timer(race);
  }
  // Otherwise the deadline won and the late outcome is destroyed here, unseen.
}

// On the operation's strand: cancel it, then resume the caller.
template <class T>
void expire_on_op_strand(const std::shared_ptr<TimeoutRace<T>>& race) {
  if (auto resume = race->claim()) {
    race->cancel.emit(asio::cancellation_type::terminal);
    resume(typename TimeoutRace<T>::TimedOut{});
    race->stop_timer(race);
  }
}

// On the timer's strand, when the operation's strand did not get to the
// deadline within the grace: resume the caller now, cancel when it can.
template <class T>
void expire_on_timer_strand(const std::shared_ptr<TimeoutRace<T>>& race) {
  if (auto resume = race->claim()) {
    resume(typename TimeoutRace<T>::TimedOut{});
    asio::post(race->op_strand, [race] { race->cancel.emit(asio::cancellation_type::terminal); });
  }
}

template <class T>
void arm_deadline(const std::shared_ptr<TimeoutRace<T>>& race, Duration limit) {
  if (race->settled()) return;  // the operation finished before the timer was armed
  race->timer.expires_after(limit);
  race->timer.async_wait([race](std::error_code ec) {
    if (ec || race->settled()) return;
    asio::post(race->op_strand, [race] { expire_on_op_strand(race); });
    race->timer.expires_after(kDeadlineGrace);
    race->timer.async_wait([race](std::error_code ec) {
      if (!ec) expire_on_timer_strand(race);
    });
  });
}

}  // namespace detail

// The operation's value, or a failure with timeout_message(limit). An exception
// thrown by the operation before the deadline is rethrown to the caller.
template <class T>
asio::awaitable<Result<T>> with_timeout(asio::awaitable<T> op, Duration limit) {
  using Race = detail::TimeoutRace<T>;
  using Outcome = typename Race::Outcome;
  auto race = std::make_shared<Race>(co_await asio::this_coro::executor);

  // The race is moved into the initiation so that this frame does not own it:
  // a race that never settles (the runtime stopped) must not keep the caller
  // alive through a cycle.
  auto initiate = [](auto handler, std::shared_ptr<Race> race, asio::awaitable<T> op, Duration limit) {
    race->waiting = detail::resume_on_own_executor<Outcome>(std::move(handler));
    // The cancellation slot is bound here, before the deadline can fire and emit.
    asio::co_spawn(race->op_strand, detail::run_abandonable<T>(race, std::move(op)),
                   asio::bind_cancellation_slot(race->cancel.slot(), [race](std::exception_ptr) {}));
    asio::dispatch(race->timer_strand, [race, limit] { detail::arm_deadline(race, limit); });
  };
  Outcome outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      std::move(initiate), asio::use_awaitable, std::move(race), std::move(op), limit);

  if (auto* error = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*error);
  if (std::holds_alternative<typename Race::TimedOut>(outcome)) co_return fail(timeout_message(limit));
  if constexpr (std::is_void_v<T>) {
    co_return Result<T>{};
  } else {
    co_return std::move(std::get<1>(outcome));
  }
}

}  // namespace zelvo::platform::runtime
