#pragma once

// A single value handed from one producer to one waiting coroutine, such as a
// reply to a request. Either end may live on any thread; the receiver resumes on
// its own executor.

#include "platform/runtime/detail/wait.hpp"
#include "platform/runtime/timeout.hpp"

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace zelvo::platform::runtime {

namespace detail {

template <class T>
struct OneShotState {
  using RecvWaiter = Waiter<std::error_code, std::optional<T>>;

  std::mutex mutex;  // guards the fields below
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without sending
  bool receiver_alive = true;
  std::deque<std::shared_ptr<RecvWaiter>> waiters;
};

// Without a limit, waits until the value or the sender's end; with one, throws
// asio::error::timed_out once it has passed with neither.
template <class T>
asio::awaitable<std::optional<T>> oneshot_recv(std::shared_ptr<OneShotState<T>> state,
                                               std::optional<Duration> limit = std::nullopt) {
  using State = OneShotState<T>;
  if (!state) co_return std::nullopt;  // moved-from receiver
  {
    std::lock_guard lock(state->mutex);
    if (state->value || state->sender_done) {
      std::optional<T> value = std::exchange(state->value, std::nullopt);
      co_return value;
    }
  }
  std::optional<asio::steady_timer> deadline;
  if (limit) deadline.emplace(co_await asio::this_coro::executor, *limit);
  auto value = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                             void(std::error_code, std::optional<T>)>(
      [](auto handler, std::shared_ptr<State> state, asio::steady_timer* deadline) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<typename State::RecvWaiter>(
            resume_on_own_executor<std::error_code, std::optional<T>>(std::move(handler)));
        std::optional<T> ready;
        {
          std::lock_guard lock(state->mutex);
          if (!state->value && !state->sender_done) {
            auto give_up = [&](std::error_code why) {
              return cancel_waiter(std::weak_ptr<State>(state),
                                   std::weak_ptr<typename State::RecvWaiter>(waiter), &State::waiters, why,
                                   std::optional<T>());
            };
            on_cancel(slot, give_up(asio::error::operation_aborted));
            arm_wait_deadline(deadline, give_up(asio::error::timed_out));
            state->waiters.push_back(std::move(waiter));
            return;
          }
          ready = std::exchange(state->value, std::nullopt);
        }
        waiter->queued = false;
        std::move(waiter->resume)(std::error_code{}, std::move(ready));
      },
      asio::use_awaitable, state, deadline ? &*deadline : nullptr);
  // Handed the value just as the wait was cancelled: it stays for the next recv().
  if (value) {
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      std::shared_ptr<typename State::RecvWaiter> next;
      {
        std::lock_guard lock(state->mutex);
        if (state->waiters.empty()) {
          state->value = std::move(value);
        } else {
          next = std::move(state->waiters.front());
          state->waiters.pop_front();
          next->queued = false;
        }
      }
      if (next) std::move(next->resume)(std::error_code{}, std::move(value));
      throw std::system_error(asio::error::operation_aborted);
    }
  }
  co_return value;
}

template <class T>
asio::awaitable<Result<std::optional<T>>> oneshot_recv_for(std::shared_ptr<OneShotState<T>> state,
                                                           Duration limit) {
  try {
    co_return co_await oneshot_recv(std::move(state), limit);
  } catch (const std::system_error& e) {
    if (e.code() != asio::error::timed_out) throw;
  }
  co_return fail(timeout_message(limit));
}

}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  // Dropping an unsent sender closes the channel: the receiver sees nullopt.
  ~OneShotSender() { close(); }

  // Delivers `value`. False when it was already sent or the receiver is gone
  // (the value is then discarded).
  bool send(T value) {
    auto state = std::exchange(state_, nullptr);
    if (!state) return false;
    std::shared_ptr<typename detail::OneShotState<T>::RecvWaiter> first;
    std::deque<std::shared_ptr<typename detail::OneShotState<T>::RecvWaiter>> others;
    {
      std::lock_guard lock(state->mutex);
      state->sender_done = true;
      if (!state->receiver_alive) return false;
      if (state->waiters.empty()) {
        state->value.emplace(std::move(value));
        return true;
      }
      others.swap(state->waiters);
      first = std::move(others.front());
      others.pop_front();
      for (auto& w : others) w->queued = false;
      first->queued = false;
    }
    std::move(first->resume)(std::error_code{}, std::optional<T>(std::move(value)));
    for (auto& w : others) std::move(w->resume)(std::error_code{}, std::nullopt);
    return true;
  }

 private:
  void close() {
    auto state = std::exchange(state_, nullptr);
    if (!state) return;
    std::deque<std::shared_ptr<typename detail::OneShotState<T>::RecvWaiter>> waiters;
    {
      std::lock_guard lock(state->mutex);
      state->sender_done = true;
      waiters.swap(state->waiters);
      for (auto& w : waiters) w->queued = false;
    }
    for (auto& w : waiters) std::move(w->resume)(std::error_code{}, std::nullopt);
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { close(); }

  // The value, or nullopt once the sender was dropped without sending (and on
  // every call after the value was taken). Cancellable: a cancelled wait throws
  // asio::error::operation_aborted and leaves a later value for the next recv().
  asio::awaitable<std::optional<T>> recv() { return detail::oneshot_recv(state_); }

  // recv() with a time limit: the value, nullopt once the sender was dropped, or
  // a failure with timeout_message(limit) once `limit` has passed with neither.
  // Its deadline and the send decide under the channel's lock, so a value sent
  // at the deadline is either delivered or kept for the next recv(), whatever
  // the scheduling.
  asio::awaitable<Result<std::optional<T>>> recv_for(Duration limit) {
    return detail::oneshot_recv_for(state_, limit);
  }

 private:
  void close() {
    auto state = std::exchange(state_, nullptr);
    if (!state) return;
    std::optional<T> dropped;
    std::deque<std::shared_ptr<typename detail::OneShotState<T>::RecvWaiter>> waiters;
    {
      std::lock_guard lock(state->mutex);
      state->receiver_alive = false;
      dropped = std::exchange(state->value, std::nullopt);
      waiters.swap(state->waiters);
      for (auto& w : waiters) w->queued = false;
    }
    for (auto& w : waiters) std::move(w->resume)(std::error_code{}, std::nullopt);
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
struct OneShot {
  OneShotSender<T> sender;
  OneShotReceiver<T> receiver;
};

// auto [tx, rx] = oneshot<Reply>();
template <class T>
OneShot<T> oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace zelvo::platform::runtime
