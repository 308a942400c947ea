#include "platform/runtime/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::platform::runtime {

namespace {

// Asio only destroys queued handlers when a context is destroyed; exposing
// shutdown() lets stop() release every pending coroutine frame while the objects
// those frames refer to still exist.
class WorkerContext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  using asio::execution_context::shutdown;
};

class BlockingPool : public asio::thread_pool {
 public:
  using asio::thread_pool::thread_pool;
  using asio::execution_context::shutdown;
};

std::size_t hardware_threads() {
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// One write of one line, so reports from several workers never interleave.
void report(std::string_view what, const std::exception_ptr& error) {
  std::string line = "[runtime] ";
  line += what;
  line += ": ";
  for (char c : describe(error)) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

struct Runtime::Impl {
  explicit Impl(RuntimeOptions options)
      : worker_count(options.worker_threads != 0 ? options.worker_threads
                                                 : std::max<std::size_t>(2, hardware_threads())),
        pool(options.blocking_threads != 0 ? options.blocking_threads
                                           : std::max<std::size_t>(4, 2 * hardware_threads())),
        keep_alive(asio::make_work_guard(io)) {}

  void run_worker() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (...) {
        // A plain handler (not a spawned task) threw; the worker carries on.
        report("handler failed", std::current_exception());
      }
    }
  }

  std::size_t worker_count;
  WorkerContext io;
  BlockingPool pool;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_alive;

  // Checked without `lifecycle`: a worker may spawn or stop while the owner sits
  // in stop() joining it.
  std::atomic<bool> stopping = false;

  std::mutex lifecycle;  // guards the fields below; never taken on a worker
  bool started = false;
  bool finished = false;
  std::vector<std::thread> workers;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() { stop(); }

void Runtime::start() {
  std::lock_guard lock(impl_->lifecycle);
  if (impl_->stopping) throw std::logic_error("runtime: start() after stop()");
  if (impl_->started) return;
  impl_->started = true;
  impl_->workers.reserve(impl_->worker_count);
  for (std::size_t i = 0; i < impl_->worker_count; ++i) {
    impl_->workers.emplace_back([impl = impl_.get()] { impl->run_worker(); });
  }
}

void Runtime::stop() {
  impl_->stopping = true;
  impl_->io.stop();
  if (on_worker_thread()) return;

  std::lock_guard lock(impl_->lifecycle);
  if (impl_->finished) return;
  impl_->keep_alive.reset();
  for (auto& worker : impl_->workers) worker.join();
  impl_->workers.clear();
  // Jobs still queued in the pool are dropped; their continuations were headed
  // for the stopped io_context anyway.
  impl_->pool.stop();
  impl_->pool.join();
  impl_->pool.shutdown();
  impl_->io.shutdown();
  impl_->finished = true;
}

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

bool Runtime::on_worker_thread() const { return impl_->io.get_executor().running_in_this_thread(); }

void Runtime::spawn(asio::awaitable<void> task) {
  if (impl_->stopping) return;  // `task` is destroyed unstarted
  asio::co_spawn(impl_->io, std::move(task), [](std::exception_ptr error) {
    if (error) report("detached task failed", error);
  });
}

void Runtime::post_blocking(std::move_only_function<void()> job) {
  asio::post(impl_->pool, std::move(job));
}

}  // namespace zelvo::platform::runtime
