#pragma once

#include "platform/dialogs/dialogs.hpp"

#include <string>

namespace zelvo::platform::dialogs::testing {

// A readable form of an answer, so a failed comparison says what came back.
inline std::string describe(const FileChoice& choice) {
  if (!choice) return "failure: " + choice.error();
  if (!*choice) return "cancelled";
  return "path " + (*choice)->string();
}

inline std::string cancelled() { return "cancelled"; }
inline std::string path(const std::filesystem::path& p) { return "path " + p.string(); }
inline std::string failure(const std::string& message) { return "failure: " + message; }

}  // namespace zelvo::platform::dialogs::testing
