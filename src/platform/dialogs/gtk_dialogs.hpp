#pragma once

#include "platform/dialogs/dialogs.hpp"

#include <functional>

namespace zelvo::platform::dialogs {

// Queues a job on the GTK main thread (the shell's AppHandle::run_on_main). A
// job that is dropped without running answers the waiting call with a failure.
using PostToMain = std::function<void(std::function<void()>)>;

// File dialogs through GtkFileChooserNative: the desktop portal where GTK uses
// one, the plain GTK file chooser otherwise. Each dialog is built and shown on
// the main thread, modal to the application's active window; its answer comes
// back to the awaiting task through a one-shot channel.
//
// A caller that stops waiting (a time limit, a cancelled task) leaves the
// dialog open; its late answer is dropped.
class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(PostToMain post_to_main);

  asio::awaitable<FileChoice> open_file(OpenFileRequest request) override;
  asio::awaitable<FileChoice> save_file(SaveFileRequest request) override;

 private:
  PostToMain post_to_main_;
};

}  // namespace zelvo::platform::dialogs
