#pragma once

// Links a test or a benchmark can drop and bring back while the application
// runs. A controller out of range loses its link at once and refuses every
// connect until it is back in range; nothing else about it changes.
//
// From outside the process the control is a file beside the description file
// (<description>.links): one controller id per line, the controllers out of
// range now. A missing or empty file puts every controller in range. The file
// is read again whenever the folder says it changed; where the folder cannot
// be watched, every `period`.
//
// The link drops of the controllers' descriptions come on top: a controller is
// out of range while the file names it or one of its drops is under way.

#include "devsim/sim_devices.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::devsim {

inline constexpr const char* kOutOfRangeError = "the device is out of range";

class LinkControl {
 public:
  explicit LinkControl(std::vector<SimDevice> devices);

  // Puts exactly the controllers named out of range; ids of no controller are
  // ignored. Controllers already where they belong are left alone.
  void set_out_of_range(const std::set<std::string>& ids);
  std::set<std::string> out_of_range() const;

 private:
  mutable std::mutex mutex_;
  std::vector<SimDevice> devices_;
  std::set<std::string> out_;
};

// The ids a control file's text names (blank lines and surrounding spaces ignored).
std::set<std::string> parse_link_file(const std::string& text);

std::filesystem::path link_file_for(const std::filesystem::path& description);

// The controllers whose described drops are under way `since_start` the start.
std::set<std::string> dropped_at(const std::vector<SimDevice>& devices, std::chrono::milliseconds since_start);

// The first moment after `since_start` at which a described drop begins or
// ends; none once the last has ended.
std::optional<std::chrono::milliseconds> next_drop_change(const std::vector<SimDevice>& devices,
                                                          std::chrono::milliseconds since_start);

// Applies `file`, with the drops of `devices`, to `control` on a thread of its
// own: when the file changes and when a drop begins or ends. It sleeps
// otherwise, as a run with the simulated radio idles mostly with no file at
// all. With `period` zero nothing runs on its own (a test applies by hand).
class LinkFileWatcher {
 public:
  static constexpr std::chrono::milliseconds kByHand{0};

  LinkFileWatcher(std::filesystem::path file, std::shared_ptr<LinkControl> control, std::vector<SimDevice> devices = {},
                  std::chrono::milliseconds period = std::chrono::milliseconds(100));
  ~LinkFileWatcher();
  LinkFileWatcher(const LinkFileWatcher&) = delete;
  LinkFileWatcher& operator=(const LinkFileWatcher&) = delete;
  // Applies the file's current content and the drops under way now, on the caller's thread.
  void read_now();
  // As read_now, `since_start` the start.
  void apply(std::chrono::milliseconds since_start);

 private:
  void watch(std::stop_token stop);
  void poll_every_period(std::stop_token stop);
  std::chrono::milliseconds elapsed() const;

  std::filesystem::path file_;
  std::shared_ptr<LinkControl> control_;
  std::vector<SimDevice> devices_;
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  int folder_events_ = -1;  // inotify on the file's folder, or -1 when it cannot be watched
  int stop_event_ = -1;     // eventfd the destructor raises
  std::jthread thread_;
};

}  // namespace zelvo::devsim
