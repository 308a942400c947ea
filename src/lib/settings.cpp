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

std::string ble_backend() { return setting("ZELVO_BLE_BACKEND", "system"); }

std::optional<std::filesystem::path> sim_devices_file() {
  auto file = setting("ZELVO_SIM_DEVICES", "");
  if (file.empty()) return std::nullopt;
  return std::filesystem::path(file);
}

std::optional<std::filesystem::path> dialog_script_file() {
  auto file = setting("ZELVO_DIALOG_SCRIPT", "");
  if (file.empty()) return std::nullopt;
  return std::filesystem::path(file);
}

}  // namespace zelvo::lib::settings
