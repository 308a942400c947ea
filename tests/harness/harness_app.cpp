/*
 * Runs the application's main-thread work from a locked job queue, with an eventfd that tells a
 * polling loop when to pump. Handles queue events and jobs from whatever thread they are on, and
 * pump() runs them in order on its caller's thread. The queue, descriptor and writer sit in a Core
 * shared by the application and its handles, so a handle kept longer still points at live memory.
 * The destructor stops the runtime but runs no shutdown handlers; shut_down() has to be called
 * before it.
 */
#include "harness/harness_app.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <iostream>
#include <utility>

#include "harness/envelope.hpp"
#include "platform/runtime/runtime.hpp"

namespace zelvo::harness {

namespace shell = platform::shell;

struct HarnessApp::Core {
  std::filesystem::path data_dir;
  int wake = -1;
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  std::function<void(const std::string&)> write_line;

  // The job goes in before the wake-up, so a loop that wakes finds it. Wake-ups add up: three
  // calls leave the counter at 3, and one read takes it back to 0.
  void queue(std::function<void()> job) {
    {
      std::lock_guard lock(mutex);
      jobs.push_back(std::move(job));
    }
    const std::uint64_t one = 1;
    // A full counter still reads as readable; nothing is lost.
    [[maybe_unused]] auto written = ::write(wake, &one, sizeof one);
  }
};

namespace {

class Handle final : public shell::AppHandle {
 public:
  explicit Handle(std::shared_ptr<HarnessApp::Core> core) : core_(std::move(core)) {}

  // The window hands every event to the page through its main loop, behind
  // whatever was queued before it; so does this.
  Status emit(std::string_view event, const shell::Json& payload) override {
    // The text is built now, as the payload is only a reference and the job runs later.
    auto line = event_line(event, payload);
    core_->queue([core = core_, line = std::move(line)] { core->write_line(line); });
    return {};
  }
  Result<std::filesystem::path> app_data_dir() const override { return core_->data_dir; }
  Result<std::filesystem::path> resource_dir() const override {
    return fail("the window-less bridge has no resource directory");
  }
  void run_on_main(std::function<void()> job) override { core_->queue(std::move(job)); }

 private:
  std::shared_ptr<HarnessApp::Core> core_;
};

}  // namespace

HarnessApp::HarnessApp(Options options)
    : core_(std::make_shared<Core>()),
      handle_(std::make_shared<Handle>(core_)),
      runtime_(std::make_unique<platform::runtime::Runtime>(platform::runtime::RuntimeOptions{
          .worker_threads = options.worker_threads, .blocking_threads = options.blocking_threads})) {
  core_->data_dir = std::move(options.data_dir);
  // Non-blocking, so that pump() can be called with nothing queued and not hang in its read.
  core_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  core_->write_line = std::move(options.write_line);
  // Started last, so that worker threads find the core filled in.
  runtime_->start();
}

HarnessApp::~HarnessApp() {
  runtime_->stop();
  if (core_->wake >= 0) ::close(core_->wake);
  core_->wake = -1;
}

shell::AppHandlePtr HarnessApp::handle() { return handle_; }
shell::ManagedState& HarnessApp::state() { return state_; }
platform::runtime::Runtime& HarnessApp::runtime() { return *runtime_; }
Result<shell::Menu> HarnessApp::default_menu() { return shell::Menu{}; }
Status HarnessApp::set_app_menu(const shell::Menu&) { return {}; }
void HarnessApp::on_menu_event(shell::MenuEventHandler) {}
// Registered during setup, on the main thread, as every other call here is.
void HarnessApp::on_shutdown(shell::ShutdownHandler handler) { shutdown_handlers_.push_back(std::move(handler)); }

int HarnessApp::wake_fd() const { return core_->wake; }

void HarnessApp::pump() {
  std::uint64_t count = 0;
  // Reset before the queue is emptied: a job added after the last check raises the counter again,
  // whereas a reset at the end could swallow its wake-up.
  [[maybe_unused]] auto drained = ::read(core_->wake, &count, sizeof count);
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->jobs.empty()) return;
      job = std::move(core_->jobs.front());
      core_->jobs.pop_front();
    }
    // Run without the lock, since a job may queue another and the mutex is not recursive.
    job();
  }
}

// Skips the queue, so this line can overtake events still waiting there.
void HarnessApp::write_line(const std::string& line) { core_->write_line(line); }

void HarnessApp::shut_down() {
  // The list is emptied before the first handler runs, so a second call finds nothing to do.
  for (auto& handler : std::exchange(shutdown_handlers_, {})) {
    try {
      if (handler) handler();
    } catch (const std::exception& e) {
      std::cerr << "[harness] shutdown: " << e.what() << '\n';
    }
  }
}

}  // namespace zelvo::harness
