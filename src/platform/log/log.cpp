#include "platform/log/log.hpp"

#include <cstdio>
#include <mutex>

namespace zelvo::platform::log {
namespace {

std::mutex& write_mutex() {
  static std::mutex m;
  return m;
}

Sink& sink() {
  static Sink s;
  return s;
}

}  // namespace

std::string format_line(std::string_view tag, std::string_view message) {
  std::string text;
  text.reserve(tag.size() + message.size() + 3);
  text += '[';
  text += tag;
  text += "] ";
  for (char c : message) {
    if (c == '\n') {
      text += "\\n";
    } else if (c == '\r') {
      text += "\\r";
    } else {
      text += c;
    }
  }
  return text;
}

void line(Stream stream, std::string_view tag, std::string_view message) {
  std::string text = format_line(tag, message);
  std::lock_guard lock(write_mutex());
  if (auto& s = sink()) {
    s(stream, text);
    return;
  }
  text += '\n';
  std::FILE* f = stream == Stream::err ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

void set_sink(Sink s) {
  std::lock_guard lock(write_mutex());
  sink() = std::move(s);
}

}  // namespace zelvo::platform::log
