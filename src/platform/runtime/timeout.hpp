#pragma once

// Time limits for coroutines.
//
// with_timeout() races an operation against a deadline. The operation runs as a
// task of its own; at the deadline it is sent a terminal cancellation, and the
// caller resumes with the failure once the operation has ended, so the two
// never run side by side. A wait that honours cancellation ends at once, and
// the waits of this module give back what they were handed at that moment (a
// value goes back to its channel, a lock is released), so a timed-out wait
// takes nothing with it. An operation that has not ended kDeadlineGrace after
// the deadline (it ignores cancellation, or blocks its thread) is abandoned:
// the caller resumes without it and the operation runs to its end unobserved,
// its late result destroyed. So the operation must own what it uses (it may
// outlive the caller's frame), and a wait for a value that must not be lost
// uses the wait's own limit (recv_for on the channels, next_for on a
// notification stream): a task starved past the grace is abandoned like one
// that blocks, and a value it is handed after that goes with it.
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

// "timed out after 15000 ms": the failure text of with_timeout.
std::string timeout_message(Duration limit);

// Suspends for `duration` on the current executor. Cancellable (throws
// asio::error::operation_aborted).
asio::awaitable<void> sleep_for(Duration duration);

// Throws asio::error::operation_aborted once the calling task has been sent a
// cancellation (its time limit ran out, its side of a race lost). A step that
// was handed something just as that happened checks here, and gives it back.
asio::awaitable<void> throw_if_cancellation_requested();

namespace detail {

// How long the deadline waits for the operation to end before resuming the
// caller from the timer's strand instead (the operation ignores its
// cancellation, or is blocking its thread).
inline constexpr auto kDeadlineGrace = std::chrono::milliseconds(25);

template <class T>
struct TimeoutRace {
  struct TimedOut {};
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  using Outcome = std::variant<TimedOut, Value, std::exception_ptr>;

  // The operation runs on its own strand, so the deadline cancels it between
  // two of its steps; a completion already on its way to it (a value handed to
  // its wait just before) still reaches it, to be given back, and only its end
  // resumes the caller.
  // The timer has a strand of its own so the deadline still fires, and the
  // grace still ends, while the operation's strand is busy.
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
  bool cancelled = false;            // op_strand only: the deadline has cancelled the operation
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
  // Ended after the deadline's cancellation, however it ended: a time-out.
  if (race->cancelled) outcome = typename TimeoutRace<T>::TimedOut{};
  if (auto resume = race->claim()) {
    resume(std::move(outcome));
    race->stop_timer(race);
  }
  // Otherwise the grace ran out first and the late outcome is destroyed here, unseen.
}

// On the operation's strand.
template <class T>
void cancel_on_op_strand(const std::shared_ptr<TimeoutRace<T>>& race) {
  if (race->cancelled) return;
  race->cancelled = true;
  race->cancel.emit(asio::cancellation_type::terminal);
}

// On the operation's strand at the deadline: cancel it; its end resumes the caller.
template <class T>
void expire_on_op_strand(const std::shared_ptr<TimeoutRace<T>>& race) {
  if (!race->settled()) cancel_on_op_strand(race);
}

// On the timer's strand, when the operation has not ended within the grace:
// resume the caller now, cancel when the operation's strand lets us.
template <class T>
void expire_on_timer_strand(const std::shared_ptr<TimeoutRace<T>>& race) {
  if (auto resume = race->claim()) {
    resume(typename TimeoutRace<T>::TimedOut{});
    asio::post(race->op_strand, [race] { cancel_on_op_strand(race); });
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
