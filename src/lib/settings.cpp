#include "lib/settings.hpp"

#include <cstdlib>

namespace zelvo::lib::settings {
namespace {

std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

std::string update_origin() { return setting("ZELVO_UPDATE_ORIGIN", "https://updates.zelvo.example"); }

}  // namespace zelvo::lib::settings
