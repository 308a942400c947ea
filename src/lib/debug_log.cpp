#include <cstdio>
#include <string>

#include "lib/command_bodies.hpp"

namespace zelvo::lib::commands {

// The page's own log line, written as it came: no tag, no escaping (so not
// through platform/log). One write keeps it whole beside other threads' lines.
Result<Json> debug_log(std::string message) {
  message += '\n';
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fflush(stdout);
  return Json(nullptr);
}

}  // namespace zelvo::lib::commands
