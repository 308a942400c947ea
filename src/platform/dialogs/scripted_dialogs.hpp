#pragma once

// File dialogs answered from a script file instead of shown, for runs of the
// real window that nobody sits in front of (end-to-end tests). Each dialog,
// open or save, takes the next line of the file: a path answers that path, an
// empty line is a dismissed dialog. The file is read again at every dialog, so
// a test may append answers while the application runs. A dialog with no line
// left fails, so an unexpected dialog shows instead of passing as a cancel.

#include "platform/dialogs/dialogs.hpp"

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace zelvo::platform::dialogs {

class ScriptedDialogs final : public Dialogs {
 public:
  static constexpr std::string_view kNoAnswerLeft = "the dialog script has no answer left for this file dialog";

  explicit ScriptedDialogs(std::filesystem::path script);

  asio::awaitable<FileChoice> open_file(OpenFileRequest request) override;
  asio::awaitable<FileChoice> save_file(SaveFileRequest request) override;

 private:
  FileChoice next_answer();

  std::filesystem::path script_;
  std::mutex mutex_;       // guards next_line_; dialogs may be asked from any runtime thread
  std::size_t next_line_ = 0;
};

}  // namespace zelvo::platform::dialogs
