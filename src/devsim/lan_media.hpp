#pragma once

// The controller's media downloads: told a URL, a path under /media and the
// file's SHA-256, it fetches the file over HTTP in the background, checks it
// and stores it, and reports how far it got (download_status) with the
// firmware's error codes. One download at a time.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zelvo::devsim {

struct MediaDownloadOptions {
  std::chrono::milliseconds fetch_limit{15000};
  // The local address the request leaves from (the controller's own); empty:
  // the system's choice.
  std::string source_address{};
};

class MediaDownloads {
 public:
  // Stores a downloaded file (path without its leading slash).
  using Store = std::function<void(const std::string& path, std::string content)>;
  // The bytes free on internal storage now.
  using FreeBytes = std::function<std::size_t()>;

  MediaDownloads(Store store, FreeBytes free_bytes, MediaDownloadOptions options = {});
  // Waits for a running download to end.
  ~MediaDownloads();
  MediaDownloads(const MediaDownloads&) = delete;
  MediaDownloads& operator=(const MediaDownloads&) = delete;

  // download_file {url, path, sha256}: the refusal code, or none when the download started.
  std::optional<std::string> start(const nlohmann::json& args);
  // download_status: {state, pct, msg?}; state "idle" before the first download.
  nlohmann::json status() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Whether a media file name is one the firmware keeps: letters, digits,
// space and - _ . ( ), not starting with a dot, ".mp3", at most 24 characters.
bool valid_media_name(const std::string& name);

}  // namespace zelvo::devsim
