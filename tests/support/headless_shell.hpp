#pragma once

// A window shell without a window, for tests of everything that talks to the
// shell: it records emitted events and installed menus, keeps managed state, owns
// a started runtime, and lets a test click menu items, choose the directories the
// application sees (or make resolving them fail) and pump the "main thread".
//
// The main thread is the test's own: `run_on_main` only queues the job, and the
// queue runs when the test calls `pump()` or `wait_and_pump()`, on the calling
// thread. Menu clicks run the handler on the thread that calls `click`.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/result.hpp"
#include "platform/shell/shell.hpp"

namespace zelvo::platform::runtime {
class Runtime;
}

namespace zelvo::testing {

struct EmittedEvent {
  std::string name;
  platform::shell::Json payload;
};

class HeadlessShell final : public platform::shell::App {
 public:
  struct Options {
    std::size_t worker_threads = 2;
    std::size_t blocking_threads = 2;
  };

  HeadlessShell();
  explicit HeadlessShell(Options options);
  // Stops the runtime first, so no task outlives the state it was given.
  ~HeadlessShell() override;

  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  // --- App
  platform::shell::AppHandlePtr handle() override;
  platform::shell::ManagedState& state() override;
  platform::runtime::Runtime& runtime() override;
  Result<platform::shell::Menu> default_menu() override;
  Status set_app_menu(const platform::shell::Menu& menu) override;
  void on_menu_event(platform::shell::MenuEventHandler handler) override;
  void on_shutdown(platform::shell::ShutdownHandler handler) override;

  // Runs the shutdown handlers on the calling thread, as the window shell does
  // once its window has gone (the runtime still runs); returns how many ran.
  std::size_t shut_down();

  // --- Menu
  // What `default_menu` answers unless told otherwise: one submenu "Zelvo Control
  // Voduro" holding the predefined items "about" and "quit".
  static platform::shell::Menu standard_menu();
  // The next `default_menu` calls answer `menu` (a failure included).
  void set_default_menu(Result<platform::shell::Menu> menu);
  // From now on `set_app_menu` fails with `error` (and installs nothing); nullopt
  // lets it succeed again.
  void fail_set_app_menu(std::optional<std::string> error);
  // The menu of the last successful `set_app_menu`, nullopt before the first.
  std::optional<platform::shell::Menu> installed_menu() const;
  // How many times `set_app_menu` was called, failed calls included.
  std::size_t set_app_menu_calls() const;
  // Calls the registered menu-event handler with `item_id` on this thread; false
  // when no handler is registered.
  bool click(std::string_view item_id);

  // --- Events (recorded from any thread)
  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(std::string_view name) const;
  // Waits until at least `count` events were recorded; false on timeout.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const;
  // From now on `emit` fails with `error` and records nothing; nullopt restores it.
  void fail_emit(std::optional<std::string> error);

  // --- Directories (both fail until set)
  void set_app_data_dir(Result<std::filesystem::path> dir);
  void set_resource_dir(Result<std::filesystem::path> dir);

  // --- Main thread
  // Runs the queued main-thread jobs on the calling thread, including jobs they
  // queue; returns how many ran.
  std::size_t pump();
  // Waits until at least one job is queued (false on timeout), then pumps.
  bool wait_and_pump(std::chrono::milliseconds timeout);
  std::size_t queued_main_jobs() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  platform::shell::AppHandlePtr handle_;
  platform::shell::ManagedState state_;
  std::unique_ptr<platform::runtime::Runtime> runtime_;
};

}  // namespace zelvo::testing
