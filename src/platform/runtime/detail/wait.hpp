#pragma once

// Parking a coroutine on one of our own primitives (mutex, channels, timeout
// race) and waking it later from any thread.
//
// A parked coroutine is represented by its completion handler, type-erased into
// a Resume. Resuming never runs the coroutine inline: it posts to the handler's
// own executor, so the waker may hold locks or run on a foreign thread (the
// blocking pool, the main thread) without the coroutine ever running there.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/post.hpp>

#include <functional>
#include <memory>
#include <utility>

namespace zelvo::platform::runtime::detail {

template <class... Args>
using Resume = std::move_only_function<void(Args...)>;

// Wraps an Asio completion handler so that calling the result posts the handler,
// with the given arguments, to the handler's associated executor. Call at most once.
// If the executor is already shut down the handler is destroyed instead, which
// releases the parked coroutine frame (and anything it carries, such as a guard).
template <class... Args, class Handler>
Resume<Args...> resume_on_own_executor(Handler handler) {
  return [handler = std::move(handler)](Args... args) mutable {
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [handler = std::move(handler), ... args = std::move(args)]() mutable {
      std::move(handler)(std::move(args)...);
    });
  };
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

}  // namespace zelvo::platform::runtime::detail
