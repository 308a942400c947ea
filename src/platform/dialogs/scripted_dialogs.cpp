/*
 * Answers open and save dialogs alike from the next line of a script file, through one shared line
 * counter and without looking at the request.
 */
#include "platform/dialogs/scripted_dialogs.hpp"

#include <fstream>
#include <string>
#include <utility>

namespace zelvo::platform::dialogs {

ScriptedDialogs::ScriptedDialogs(std::filesystem::path script) : script_(std::move(script)) {}

FileChoice ScriptedDialogs::next_answer() {
  std::lock_guard lock(mutex_);
  std::ifstream in(script_);
  if (!in) return fail("could not read the dialog script " + script_.string());
  std::string line;
  // Reads from the top and keeps the last line: with next_line_ at 2 it reads three lines and
  // `line` holds the third.
  for (std::size_t i = 0; i <= next_line_; ++i) {
    if (!std::getline(in, line)) return fail(std::string(kNoAnswerLeft));
  }
  // Advances only after a line was read, so a dialog that failed at the end of the file leaves the
  // position for a line appended later.
  ++next_line_;
  // Drops the end of a CRLF line, without which an empty line would become a path instead of a
  // cancel.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>(std::filesystem::path(line));
}

asio::awaitable<FileChoice> ScriptedDialogs::open_file(OpenFileRequest) { co_return next_answer(); }

asio::awaitable<FileChoice> ScriptedDialogs::save_file(SaveFileRequest) { co_return next_answer(); }

}  // namespace zelvo::platform::dialogs
