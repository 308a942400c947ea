#pragma once

// Threading model: N worker threads run one io_context, so a coroutine may resume
// on any worker after each co_await (guard shared state with AsyncMutex or a strand).
// Blocking calls go to a separate pool through spawn_blocking, never to the workers.
//
// Teardown order: stop() the runtime (it joins every thread and destroys the
// tasks still queued in it or parked on its own channels, locks and time
// limits), then destroy the objects those tasks used (channels, mutexes,
// sockets, timers), then the Runtime itself.

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace zelvo::platform::runtime {

struct RuntimeOptions {
  // 0 picks max(2, hardware threads).
  std::size_t worker_threads = 0;
  // 0 picks max(4, 2 × hardware threads): blocking jobs may sit for a long time
  // (console reads, mDNS browsing), so the pool is wider than the workers.
  std::size_t blocking_threads = 0;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Stops the runtime. Must not run on one of its own worker threads.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the worker threads. Idempotent; tasks spawned before start() wait for
  // it. A stopped runtime cannot be started again (std::logic_error).
  void start();

  // Stops the workers, joins them and the blocking pool (a blocking job already
  // running is waited for; queued ones are dropped), then destroys every task
  // still queued or parked on one of this module's waits (AsyncMutex, channels,
  // with_timeout), whoever else still holds what it waits on. Idempotent. Called from a worker thread it only requests the
  // stop; the joining is left to a later stop() or the destructor. Never call it
  // from a blocking job (it would wait for the pool it runs on).
  void stop();

  asio::any_io_executor executor() const;

  // True on the runtime's own worker threads (false on the blocking pool).
  bool on_worker_thread() const;

  // Runs `task` detached. An exception escaping it is written as one line to
  // stderr; it never ends the process. After stop() the task is dropped.
  void spawn(asio::awaitable<void> task);

  // Runs `task` and hands its result (or exception) to a plain thread. If the
  // runtime stops first the future holds std::future_error (broken_promise).
  // Never wait on the future from a worker thread.
  template <class T>
  std::future<T> spawn_future(asio::awaitable<T> task);

  // Runs `job` on the blocking pool and resumes the calling coroutine on its own
  // executor with the job's result; an exception thrown by the job is rethrown in
  // the coroutine. The job cannot be interrupted: a caller that gives up on it
  // (with_timeout) leaves it to finish, so it must own everything it touches.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F job);

 private:
  void post_blocking(std::move_only_function<void()> job);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {

template <class T>
asio::awaitable<void> fulfil(asio::awaitable<T> task, std::promise<T> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise.set_value();
    } else {
      promise.set_value(co_await std::move(task));
    }
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
}

}  // namespace detail

template <class T>
std::future<T> Runtime::spawn_future(asio::awaitable<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  spawn(detail::fulfil(std::move(task), std::move(promise)));
  return future;
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> Runtime::spawn_blocking(F job) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "spawn_blocking jobs return values, not references");

  // The job's outcome travels back as (exception, optional value) so R needs no
  // default constructor.
  using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
  auto initiate = [this](auto handler, F job) {
    post_blocking([handler = std::move(handler), job = std::move(job)]() mutable {
      std::exception_ptr error;
      std::optional<Value> value;
      try {
        if constexpr (std::is_void_v<R>) {
          std::invoke(job);
          value.emplace(true);
        } else {
          value.emplace(std::invoke(job));
        }
      } catch (...) {
        error = std::current_exception();
      }
      // The exception travels whole to the coroutine: this thread keeps no
      // share of it, so it is freed where it was last looked at.
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler), error = std::move(error),
                            value = std::move(value)]() mutable {
        std::move(handler)(error, std::move(value));
      });
    });
  };
  auto value = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                             void(std::exception_ptr, std::optional<Value>)>(
      std::move(initiate), asio::use_awaitable, std::move(job));
  if constexpr (std::is_void_v<R>) {
    (void)value;
  } else {
    co_return std::move(*value);
  }
}

}  // namespace zelvo::platform::runtime
