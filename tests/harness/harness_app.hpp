#pragma once

// The application as the window-less bridge runs it: the shell's `App` with no
// window, whose "main thread" is the bridge's one loop. Jobs queued for the
// main thread (answers, events, the service's own jobs) wait until the loop
// pumps them, in the order they were queued, as the window delivers them
// through its main loop; a descriptor tells the loop that some are waiting.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/shell.hpp"

namespace zelvo::harness {

class HarnessApp final : public platform::shell::App {
 public:
  struct Options {
    std::filesystem::path data_dir;
    // Writes one protocol line; called on the main thread only.
    std::function<void(const std::string& line)> write_line;
    std::size_t worker_threads = 2;
    std::size_t blocking_threads = 2;
  };

  explicit HarnessApp(Options options);
  // Stops the runtime first, so no task outlives the state it was given.
  ~HarnessApp() override;
  HarnessApp(const HarnessApp&) = delete;
  HarnessApp& operator=(const HarnessApp&) = delete;

  platform::shell::AppHandlePtr handle() override;
  platform::shell::ManagedState& state() override;
  platform::runtime::Runtime& runtime() override;
  Result<platform::shell::Menu> default_menu() override;
  Status set_app_menu(const platform::shell::Menu& menu) override;
  void on_menu_event(platform::shell::MenuEventHandler handler) override;
  void on_shutdown(platform::shell::ShutdownHandler handler) override;

  // Readable while main-thread jobs wait; pump() empties it.
  int wake_fd() const;
  // Runs the queued main-thread jobs, those they queue included.
  void pump();
  // Writes a line now (the caller is on the main thread).
  void write_line(const std::string& line);
  // Runs the shutdown handlers once, as the window's quit does: on the main
  // thread, while the runtime still runs. A handler that throws is logged and
  // the others still run.
  void shut_down();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  platform::shell::AppHandlePtr handle_;
  platform::shell::ManagedState state_;
  std::unique_ptr<platform::runtime::Runtime> runtime_;
  std::function<void(const std::string&)> write_line_;
  std::vector<platform::shell::ShutdownHandler> shutdown_handlers_;
};

}  // namespace zelvo::harness
