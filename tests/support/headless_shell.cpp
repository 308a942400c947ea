/*
 * Keeps the shell's state in one mutex-guarded Core shared by the shell and its handle, so what
 * application code does through the handle is what the test reads back. Calls through the handle
 * append events or main-thread jobs and wake the waiters; the shell's setters plant the answers or
 * failures that later calls return. Handlers and jobs are taken out under the lock and run after
 * it is released, so they may call back into the shell. The runtime starts in the constructor and
 * stops in the destructor.
 */
#include "support/headless_shell.hpp"

#include <utility>

#include "platform/runtime/runtime.hpp"

namespace zelvo::testing {

namespace shell = platform::shell;

// Everything a handle can reach lives here, so handles kept by tasks stay valid
// however long they live.
struct HeadlessShell::Core {
  mutable std::mutex mutex;
  // One condition variable serves both waits, for events and for main-thread jobs. It needs
  // notify_all: notify_one could wake a waiter whose own condition is still false and leave the
  // other asleep until its timeout.
  mutable std::condition_variable changed;

  std::vector<EmittedEvent> events;
  std::vector<shell::ShutdownHandler> shutdown_handlers;
  std::optional<std::string> emit_error;

  Result<std::filesystem::path> app_data_dir = fail("the headless shell has no application data directory");
  Result<std::filesystem::path> resource_dir = fail("the headless shell has no resource directory");

  std::deque<std::function<void()>> main_jobs;

  Result<shell::Menu> default_menu = HeadlessShell::standard_menu();
  std::optional<std::string> set_menu_error;
  std::optional<shell::Menu> installed_menu;
  std::size_t set_menu_calls = 0;
  shell::MenuEventHandler menu_handler;
};

namespace {

class HeadlessHandle final : public shell::AppHandle {
 public:
  explicit HeadlessHandle(std::shared_ptr<HeadlessShell::Core> core) : core_(std::move(core)) {}

  Status emit(std::string_view event, const shell::Json& payload) override {
    {
      std::lock_guard lock(core_->mutex);
      // Checked under the same lock that appends, so once `fail_emit` has returned no event slips
      // into the list.
      if (core_->emit_error) return fail(*core_->emit_error);
      core_->events.push_back({std::string(event), payload});
    }
    core_->changed.notify_all();
    return {};
  }

  Result<std::filesystem::path> app_data_dir() const override {
    std::lock_guard lock(core_->mutex);
    return core_->app_data_dir;
  }

  Result<std::filesystem::path> resource_dir() const override {
    std::lock_guard lock(core_->mutex);
    return core_->resource_dir;
  }

  void run_on_main(std::function<void()> job) override {
    {
      std::lock_guard lock(core_->mutex);
      core_->main_jobs.push_back(std::move(job));
    }
    core_->changed.notify_all();
  }

 private:
  std::shared_ptr<HeadlessShell::Core> core_;
};

}  // namespace

HeadlessShell::HeadlessShell() : HeadlessShell(Options{}) {}

// Members are built in declaration order: the handle copies `core_`, so `core_` has to come before
// it.
HeadlessShell::HeadlessShell(Options options)
    : core_(std::make_shared<Core>()),
      handle_(std::make_shared<HeadlessHandle>(core_)),
      runtime_(std::make_unique<platform::runtime::Runtime>(platform::runtime::RuntimeOptions{
          .worker_threads = options.worker_threads, .blocking_threads = options.blocking_threads})) {
  runtime_->start();
}

// Stopped while every member is still alive; `runtime_` is also declared last, so it is destroyed
// before the managed state and the shell's share of the Core.
HeadlessShell::~HeadlessShell() { runtime_->stop(); }

shell::AppHandlePtr HeadlessShell::handle() { return handle_; }

shell::ManagedState& HeadlessShell::state() { return state_; }

platform::runtime::Runtime& HeadlessShell::runtime() { return *runtime_; }

Result<shell::Menu> HeadlessShell::default_menu() {
  std::lock_guard lock(core_->mutex);
  return core_->default_menu;
}

Status HeadlessShell::set_app_menu(const shell::Menu& menu) {
  std::lock_guard lock(core_->mutex);
  // Counted before the failure check. A refused call leaves the menu of an earlier successful call
  // in place.
  ++core_->set_menu_calls;
  if (core_->set_menu_error) return fail(*core_->set_menu_error);
  core_->installed_menu = menu;
  return {};
}

// A new handler replaces the one before it, unlike shutdown handlers, which add up.
void HeadlessShell::on_menu_event(shell::MenuEventHandler handler) {
  std::lock_guard lock(core_->mutex);
  core_->menu_handler = std::move(handler);
}

void HeadlessShell::on_shutdown(shell::ShutdownHandler handler) {
  std::lock_guard lock(core_->mutex);
  core_->shutdown_handlers.push_back(std::move(handler));
}

std::size_t HeadlessShell::shut_down() {
  std::vector<shell::ShutdownHandler> handlers;
  {
    std::lock_guard lock(core_->mutex);
    // The swap empties the list, so a second `shut_down` runs nothing and returns 0 unless
    // handlers were added since. A handler registered by a running handler lands on the new list
    // and waits for the next call.
    handlers.swap(core_->shutdown_handlers);
  }
  for (auto& handler : handlers) handler();
  return handlers.size();
}

shell::Menu HeadlessShell::standard_menu() {
  auto item = [](shell::MenuItem::Kind kind, std::string id, std::string text) {
    shell::MenuItem entry;
    entry.kind = kind;
    entry.id = std::move(id);
    entry.text = std::move(text);
    return entry;
  };
  using Kind = shell::MenuItem::Kind;
  auto app_menu = item(Kind::submenu, "app", "Zelvo Control Voduro");
  app_menu.children.push_back(item(Kind::predefined, "about", "About Zelvo Control Voduro"));
  app_menu.children.push_back(item(Kind::predefined, "quit", "Quit Zelvo Control Voduro"));
  return {app_menu};
}

void HeadlessShell::set_default_menu(Result<shell::Menu> menu) {
  std::lock_guard lock(core_->mutex);
  core_->default_menu = std::move(menu);
}

void HeadlessShell::fail_set_app_menu(std::optional<std::string> error) {
  std::lock_guard lock(core_->mutex);
  core_->set_menu_error = std::move(error);
}

std::optional<shell::Menu> HeadlessShell::installed_menu() const {
  std::lock_guard lock(core_->mutex);
  return core_->installed_menu;
}

std::size_t HeadlessShell::set_app_menu_calls() const {
  std::lock_guard lock(core_->mutex);
  return core_->set_menu_calls;
}

bool HeadlessShell::click(std::string_view item_id) {
  shell::MenuEventHandler handler;
  {
    std::lock_guard lock(core_->mutex);
    // Copied so the lock can be dropped before the call: a handler that emits or replaces itself
    // takes the same non-recursive mutex.
    handler = core_->menu_handler;
  }
  if (!handler) return false;
  handler(*handle_, item_id);
  return true;
}

std::vector<EmittedEvent> HeadlessShell::events() const {
  std::lock_guard lock(core_->mutex);
  return core_->events;
}

std::vector<EmittedEvent> HeadlessShell::events_named(std::string_view name) const {
  std::vector<EmittedEvent> named;
  std::lock_guard lock(core_->mutex);
  for (const auto& event : core_->events) {
    if (event.name == name) named.push_back(event);
  }
  return named;
}

bool HeadlessShell::wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(core_->mutex);
  // Counts everything recorded since construction, not since this call, so it returns at once when
  // enough events are already there.
  return core_->changed.wait_for(lock, timeout, [&] { return core_->events.size() >= count; });
}

void HeadlessShell::fail_emit(std::optional<std::string> error) {
  std::lock_guard lock(core_->mutex);
  core_->emit_error = std::move(error);
}

void HeadlessShell::set_app_data_dir(Result<std::filesystem::path> dir) {
  std::lock_guard lock(core_->mutex);
  core_->app_data_dir = std::move(dir);
}

void HeadlessShell::set_resource_dir(Result<std::filesystem::path> dir) {
  std::lock_guard lock(core_->mutex);
  core_->resource_dir = std::move(dir);
}

// Takes one job at a time and looks at the queue again after each, with the lock free while the
// job runs. A job that queues one more therefore gives 2 from a single call, and a job that keeps
// queueing itself keeps this loop going.
std::size_t HeadlessShell::pump() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->main_jobs.empty()) return ran;
      job = std::move(core_->main_jobs.front());
      core_->main_jobs.pop_front();
    }
    // An empty function would throw when called, so it is skipped, yet it still counts as run.
    if (job) job();
    ++ran;
  }
}

bool HeadlessShell::wait_and_pump(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(core_->mutex);
    // The lock must be gone before `pump`, which takes the same mutex. True means a job was seen
    // in the queue, even if another thread pumps it first.
    if (!core_->changed.wait_for(lock, timeout, [&] { return !core_->main_jobs.empty(); })) return false;
  }
  pump();
  return true;
}

std::size_t HeadlessShell::queued_main_jobs() const {
  std::lock_guard lock(core_->mutex);
  return core_->main_jobs.size();
}

}  // namespace zelvo::testing
