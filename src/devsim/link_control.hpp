#pragma once

// Links a test or a benchmark can drop and bring back while the application
// runs. A controller out of range loses its link at once and refuses every
// connect until it is back in range; nothing else about it changes.
//
// From outside the process the control is a file beside the description file
// (<description>.links): one controller id per line, the controllers out of
// range now. A missing or empty file puts every controller in range. The file
// is read every `period`; a change takes effect at the next read.

#include "devsim/sim_devices.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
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

// Reads `file` every `period` on a thread of its own and applies it to `control`.
class LinkFileWatcher {
 public:
  LinkFileWatcher(std::filesystem::path file, std::shared_ptr<LinkControl> control,
                  std::chrono::milliseconds period = std::chrono::milliseconds(100));
  // Applies the file's current content now, on the caller's thread.
  void read_now();

 private:
  std::filesystem::path file_;
  std::shared_ptr<LinkControl> control_;
  std::chrono::milliseconds period_;
  std::jthread thread_;  // last: stops and joins before the rest goes
};

}  // namespace zelvo::devsim
