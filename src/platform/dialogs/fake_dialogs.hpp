#pragma once

// A Dialogs double for tests: answers come from a script, requests are kept.

#include "platform/dialogs/dialogs.hpp"

#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::platform::dialogs {

class FakeDialogs final : public Dialogs {
 public:
  // The failure a dialog answers when the script has run out: a test that did
  // not expect the dialog sees it instead of a silent cancel.
  static constexpr std::string_view kUnscripted = "no answer was scripted for this file dialog";

  // Queue the next answers. One queue serves open_file and save_file, in the
  // order the dialogs are asked for.
  void answer_path(std::filesystem::path path);
  void answer_cancel();
  void answer_error(std::string message);

  // Every request so far, oldest first.
  std::vector<OpenFileRequest> open_requests() const;
  std::vector<SaveFileRequest> save_requests() const;

  // Scripted answers not given yet.
  std::size_t pending_answers() const;

  asio::awaitable<FileChoice> open_file(OpenFileRequest request) override;
  asio::awaitable<FileChoice> save_file(SaveFileRequest request) override;

 private:
  // Under mutex_.
  FileChoice next_answer();

  mutable std::mutex mutex_;  // guards the fields below; tasks may run on any thread
  std::deque<FileChoice> answers_;
  std::vector<OpenFileRequest> open_requests_;
  std::vector<SaveFileRequest> save_requests_;
};

}  // namespace zelvo::platform::dialogs
