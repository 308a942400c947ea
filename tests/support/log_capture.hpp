#pragma once

// Every log line written while it lives, by stream. One capture at a time: it
// takes the process-wide log sink and gives it back when it ends.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log/log.hpp"

namespace zelvo::testing {

class LogCapture {
 public:
  LogCapture() {
    platform::log::set_sink([this](platform::log::Stream stream, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.push_back({stream, std::string(line)});
    });
  }
  ~LogCapture() { platform::log::set_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines(platform::log::Stream stream = platform::log::Stream::err) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [s, l] : lines_) {
      if (s == stream) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> out() const { return lines(platform::log::Stream::out); }
  std::vector<std::string> err() const { return lines(platform::log::Stream::err); }

  bool has(platform::log::Stream stream, std::string_view line) const {
    for (const auto& l : lines(stream)) {
      if (l == line) return true;
    }
    return false;
  }
  // Lines of either stream holding `part`.
  std::size_t count_containing(std::string_view part) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [s, l] : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  // Every line of both streams in the order written, one per line.
  std::string all() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& [s, l] : lines_) out += l + "\n";
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<platform::log::Stream, std::string>> lines_;
};

}  // namespace zelvo::testing
