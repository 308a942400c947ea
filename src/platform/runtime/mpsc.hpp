#pragma once

// A bounded multi-producer, single-consumer queue between coroutines (or plain
// threads on the producing side). Senders are copyable: every copy is one more
// producer, and the receiver sees the end of the stream (nullopt) once every
// sender is gone and the queue is drained. Values from one sender arrive in the
// order it sent them.
//
// recv_for() is the receive with a time limit. Its deadline is one more way off
// the waiters' queue, decided under the channel's lock like a send's grant: a
// value granted first is the caller's, a value sent after the deadline stays in
// the channel, however late either side gets to run. (A with_timeout() around
// recv() cannot promise that: when the receiving task is starved past the
// deadline's grace, the caller is resumed without it, and a value that task is
// given meanwhile ends with it.)

#include "platform/runtime/detail/wait.hpp"
#include "platform/runtime/timeout.hpp"

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace zelvo::platform::runtime {

enum class TrySend { sent, full, closed };

namespace detail {

template <class T>
struct MpscState {
  using RecvWaiter = Waiter<std::error_code, std::optional<T>>;
  struct SendWaiter : Waiter<std::error_code, bool> {
    SendWaiter(T v, Resume<std::error_code, bool> r)
        : Waiter<std::error_code, bool>(std::move(r)), value(std::move(v)) {}
    T value;
  };

  explicit MpscState(std::size_t cap) : capacity(std::max<std::size_t>(1, cap)) {}

  const std::size_t capacity;
  std::mutex mutex;  // guards the fields below
  std::deque<T> buffer;
  std::size_t senders = 1;
  bool receiver_alive = true;
  // Non-empty only while `buffer` is empty.
  std::deque<std::shared_ptr<RecvWaiter>> recv_waiters;
  // Non-empty only while `buffer` is full; they hold their values in send order.
  std::deque<std::shared_ptr<SendWaiter>> send_waiters;

  bool ended() const { return senders == 0 && buffer.empty() && send_waiters.empty(); }

  // Under `mutex`: hands `value` straight to a parked receiver, or queues it.
  // Returns the receiver to resume (after unlocking), if any.
  std::shared_ptr<RecvWaiter> push(T& value) {
    if (!recv_waiters.empty()) {
      auto w = std::move(recv_waiters.front());
      recv_waiters.pop_front();
      w->queued = false;
      return w;
    }
    buffer.push_back(std::move(value));
    return nullptr;
  }

  // Under `mutex`, after the receiver took a value: refills from the oldest
  // parked sender. Returns that sender to resume, if any.
  std::shared_ptr<SendWaiter> refill() {
    if (send_waiters.empty()) return nullptr;
    auto w = std::move(send_waiters.front());
    send_waiters.pop_front();
    w->queued = false;
    buffer.push_back(std::move(w->value));
    return w;
  }
};

// A value the receiver was handed but will not take: to a receiver parked
// since, or back to the head of the queue.
template <class T>
void mpsc_give_back(MpscState<T>& state, T value) {
  std::shared_ptr<typename MpscState<T>::RecvWaiter> receiver;
  {
    std::lock_guard lock(state.mutex);
    if (state.recv_waiters.empty()) {
      state.buffer.push_front(std::move(value));
      return;
    }
    receiver = std::move(state.recv_waiters.front());
    state.recv_waiters.pop_front();
    receiver->queued = false;
  }
  std::move(receiver->resume)(std::error_code{}, std::optional<T>(std::move(value)));
}

// Without a limit, waits until a value or the end of the stream; with one, throws
// asio::error::timed_out once it has passed with neither.
template <class T>
asio::awaitable<std::optional<T>> mpsc_recv(std::shared_ptr<MpscState<T>> state,
                                            std::optional<Duration> limit = std::nullopt) {
  using State = MpscState<T>;
  if (!state) co_return std::nullopt;  // moved-from receiver
  {
    std::shared_ptr<typename State::SendWaiter> sender;
    std::optional<T> value;
    {
      std::lock_guard lock(state->mutex);
      if (!state->buffer.empty()) {
        value.emplace(std::move(state->buffer.front()));
        state->buffer.pop_front();
        sender = state->refill();
      } else if (state->ended()) {
        co_return std::nullopt;
      }
    }
    if (sender) std::move(sender->resume)(std::error_code{}, true);
    if (value) co_return value;
  }
  std::optional<asio::steady_timer> deadline;
  if (limit) deadline.emplace(co_await asio::this_coro::executor, *limit);
  auto value = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                             void(std::error_code, std::optional<T>)>(
      [](auto handler, std::shared_ptr<State> state, asio::steady_timer* deadline) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<typename State::RecvWaiter>(
            resume_on_own_executor<std::error_code, std::optional<T>>(std::move(handler)));
        std::shared_ptr<typename State::SendWaiter> sender;
        std::optional<T> value;
        {
          std::lock_guard lock(state->mutex);
          if (state->buffer.empty() && !state->ended()) {
            auto give_up = [&](std::error_code why) {
              return cancel_waiter(std::weak_ptr<State>(state),
                                   std::weak_ptr<typename State::RecvWaiter>(waiter), &State::recv_waiters,
                                   why, std::optional<T>());
            };
            on_cancel(slot, give_up(asio::error::operation_aborted));
            arm_wait_deadline(deadline, give_up(asio::error::timed_out));
            state->recv_waiters.push_back(std::move(waiter));
            return;
          }
          if (!state->buffer.empty()) {
            value.emplace(std::move(state->buffer.front()));
            state->buffer.pop_front();
            sender = state->refill();
          }
        }
        if (sender) std::move(sender->resume)(std::error_code{}, true);
        waiter->queued = false;
        std::move(waiter->resume)(std::error_code{}, std::move(value));
      },
      asio::use_awaitable, state, deadline ? &*deadline : nullptr);
  // Handed a value just as the wait was cancelled (the grant was already on its
  // way): it goes back to the head of the queue, so nothing is lost or reordered.
  if (value) {
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      mpsc_give_back(*state, std::move(*value));
      throw std::system_error(asio::error::operation_aborted);
    }
  }
  co_return value;
}

template <class T>
asio::awaitable<Result<std::optional<T>>> mpsc_recv_for(std::shared_ptr<MpscState<T>> state, Duration limit) {
  try {
    co_return co_await mpsc_recv(std::move(state), limit);
  } catch (const std::system_error& e) {
    if (e.code() != asio::error::timed_out) throw;
  }
  co_return fail(timeout_message(limit));
}

template <class T>
TrySend mpsc_try_send(MpscState<T>& state, T& value) {
  std::shared_ptr<typename MpscState<T>::RecvWaiter> receiver;
  {
    std::lock_guard lock(state.mutex);
    if (!state.receiver_alive) return TrySend::closed;
    if (state.buffer.size() >= state.capacity) return TrySend::full;
    receiver = state.push(value);
  }
  if (receiver) std::move(receiver->resume)(std::error_code{}, std::optional<T>(std::move(value)));
  return TrySend::sent;
}

template <class T>
asio::awaitable<bool> mpsc_send(std::shared_ptr<MpscState<T>> state, T value) {
  using State = MpscState<T>;
  if (!state) co_return false;  // closed or moved-from sender
  switch (mpsc_try_send(*state, value)) {
    case TrySend::sent: co_return true;
    case TrySend::closed: co_return false;
    case TrySend::full: break;
  }
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, bool)>(
      [](auto handler, std::shared_ptr<State> state, T value) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto resume = resume_on_own_executor<std::error_code, bool>(std::move(handler));
        std::shared_ptr<typename State::RecvWaiter> receiver;
        bool sent = false;
        {
          std::lock_guard lock(state->mutex);
          if (state->receiver_alive) {
            if (state->buffer.size() >= state->capacity) {
              auto waiter =
                  std::make_shared<typename State::SendWaiter>(std::move(value), std::move(resume));
              on_cancel(slot, cancel_waiter(std::weak_ptr<State>(state),
                                            std::weak_ptr<typename State::SendWaiter>(waiter),
                                            &State::send_waiters, asio::error::operation_aborted, false));
              state->send_waiters.push_back(std::move(waiter));
              return;
            }
            receiver = state->push(value);
            sent = true;
          }
        }
        if (receiver) std::move(receiver->resume)(std::error_code{}, std::optional<T>(std::move(value)));
        std::move(resume)(std::error_code{}, sent);
      },
      asio::use_awaitable, std::move(state), std::move(value));
}

}  // namespace detail

template <class T>
class MpscSender {
 public:
  MpscSender() = default;
  explicit MpscSender(std::shared_ptr<detail::MpscState<T>> state) : state_(std::move(state)) {}
  // A copy is one more producer.
  MpscSender(const MpscSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  MpscSender& operator=(const MpscSender& other) {
    if (this != &other) *this = MpscSender(other);
    return *this;
  }
  MpscSender(MpscSender&& other) noexcept = default;
  MpscSender& operator=(MpscSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~MpscSender() { close(); }

  // Never waits. `closed` once the receiver is gone or this sender was closed.
  TrySend try_send(T value) {
    if (!state_) return TrySend::closed;
    return detail::mpsc_try_send(*state_, value);
  }

  // Waits while the queue is full. False when the receiver is gone (the value is
  // discarded). A cancelled wait throws asio::error::operation_aborted and the
  // value is not sent.
  asio::awaitable<bool> send(T value) { return detail::mpsc_send(state_, std::move(value)); }

  // Gives up this producer, as destroying it would.
  void close() {
    auto state = std::exchange(state_, nullptr);
    if (!state) return;
    std::deque<std::shared_ptr<typename detail::MpscState<T>::RecvWaiter>> ended;
    {
      std::lock_guard lock(state->mutex);
      --state->senders;
      if (state->ended()) {
        ended.swap(state->recv_waiters);
        for (auto& w : ended) w->queued = false;
      }
    }
    for (auto& w : ended) std::move(w->resume)(std::error_code{}, std::nullopt);
  }

 private:
  std::shared_ptr<detail::MpscState<T>> state_;
};

template <class T>
class MpscReceiver {
 public:
  MpscReceiver() = default;
  explicit MpscReceiver(std::shared_ptr<detail::MpscState<T>> state) : state_(std::move(state)) {}
  MpscReceiver(MpscReceiver&&) noexcept = default;
  MpscReceiver& operator=(MpscReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  // Dropping the receiver discards queued values and fails every send.
  ~MpscReceiver() { close(); }

  // The next value, or nullopt at the end of the stream. Cancellable: a cancelled
  // wait throws asio::error::operation_aborted and loses no value.
  asio::awaitable<std::optional<T>> recv() { return detail::mpsc_recv(state_); }

  // recv() with a time limit: the value, nullopt at the end of the stream, or a
  // failure with timeout_message(limit) once `limit` has passed with neither. A
  // value is either delivered or left in the channel, never lost, whatever the
  // scheduling.
  asio::awaitable<Result<std::optional<T>>> recv_for(Duration limit) {
    return detail::mpsc_recv_for(state_, limit);
  }

 private:
  void close() {
    auto state = std::exchange(state_, nullptr);
    if (!state) return;
    std::deque<T> dropped;
    std::deque<std::shared_ptr<typename detail::MpscState<T>::SendWaiter>> senders;
    std::deque<std::shared_ptr<typename detail::MpscState<T>::RecvWaiter>> receivers;
    {
      std::lock_guard lock(state->mutex);
      state->receiver_alive = false;
      dropped.swap(state->buffer);
      senders.swap(state->send_waiters);
      receivers.swap(state->recv_waiters);
      for (auto& w : senders) w->queued = false;
      for (auto& w : receivers) w->queued = false;
    }
    for (auto& w : senders) std::move(w->resume)(std::error_code{}, false);
    for (auto& w : receivers) std::move(w->resume)(std::error_code{}, std::nullopt);
  }

  std::shared_ptr<detail::MpscState<T>> state_;
};

template <class T>
struct Channel {
  MpscSender<T> sender;
  MpscReceiver<T> receiver;
};

// auto [tx, rx] = mpsc<Event>(64);  // capacity 0 is taken as 1
template <class T>
Channel<T> mpsc(std::size_t capacity) {
  auto state = std::make_shared<detail::MpscState<T>>(capacity);
  return {MpscSender<T>(state), MpscReceiver<T>(state)};
}

}  // namespace zelvo::platform::runtime
