#pragma once

// Native file dialogs as the commands see them. The GTK implementation is in
// gtk_dialogs.hpp; tests script answers through fake_dialogs.hpp.

#include "platform/common/result.hpp"

#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::platform::dialogs {

// One entry of a dialog's file-type list: a display name and the extensions it
// shows, without the dot ({"Audio", {"mp3", "wav"}}). Extensions match
// regardless of case.
struct FileFilter {
  std::string name{};
  std::vector<std::string> extensions{};

  bool operator==(const FileFilter&) const = default;
};

struct OpenFileRequest {
  std::string title{};
  std::vector<FileFilter> filters{};  // the first one is selected; none shows every file

  bool operator==(const OpenFileRequest&) const = default;
};

struct SaveFileRequest {
  std::string title{};
  std::vector<FileFilter> filters{};
  std::string default_name{};                     // proposed file name, e.g. "show.zvs"
  std::optional<std::filesystem::path> folder{};  // where the dialog starts; the toolkit's choice if unset

  bool operator==(const SaveFileRequest&) const = default;
};

// The chosen path, nullopt when the person cancelled, or the reason no dialog
// could be shown.
using FileChoice = Result<std::optional<std::filesystem::path>>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // Both wait without blocking a thread until the person answers. A save dialog
  // asks before it answers a path of a file that exists.
  virtual asio::awaitable<FileChoice> open_file(OpenFileRequest request) = 0;
  virtual asio::awaitable<FileChoice> save_file(SaveFileRequest request) = 0;
};

}  // namespace zelvo::platform::dialogs
