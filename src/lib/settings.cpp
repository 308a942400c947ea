/*
 * Reads settings from the process environment and gives callers a default or an empty optional
 * where a variable is unset or empty. Ordinary settings pass through setting(), while the files
 * that tests name pass through hook_file and so depend on how the program was built. The sign-in
 * origin is also checked, first for its form and then for where plain HTTP may go. Nothing is
 * cached here, so a .env file has to be loaded into the environment before the first call that
 * should see it.
 */
#include "lib/settings.hpp"

#include <cctype>
#include <cstdlib>

#include "lib/test_hooks.hpp"
#include "platform/log/log.hpp"

namespace zelvo::lib::settings {
namespace {

// An empty variable counts as unset and gives the fallback.
std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

std::optional<std::string> plain_origin(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::string_view rest;
  if (text.starts_with("https://")) {
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else {
    return std::nullopt;
  }
  // Host: a name or IPv4 address, or an IPv6 address in brackets.
  std::size_t i = 0;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    // The opening bracket is at index 0, so a closing one at index 1 means there is nothing
    // between them.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    for (char c : rest.substr(1, close - 1)) {
      // The cast matters: a negative char passed to the cctype functions is undefined behaviour.
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    }
    // Both branches leave i at the first character after the host.
    i = close + 1;
  } else {
    while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '-' || rest[i] == '.')) ++i;
    if (i == 0) return std::nullopt;
  }
  if (i < rest.size()) {
    // Only a port may follow the host, so a path, a query or an "@" ends here.
    if (rest[i] != ':') return std::nullopt;
    const auto port = rest.substr(i + 1);
    // With at most five characters, all checked to be digits below, stoul can neither throw nor
    // overflow.
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    // 65535 passes and 65536 is refused.
    if (std::stoul(std::string(port)) > 65535) return std::nullopt;
  }
  return std::string(text);
}

namespace {

// Tokens travel to the sign-in service: plain HTTP only to this machine itself.
bool secure_or_loopback(std::string_view origin) {
  if (origin.starts_with("https://")) return true;
  const auto host = origin.substr(7);
  return host.starts_with("127.") || host == "localhost" || host.starts_with("localhost:") || host.starts_with("[::1]");
}

}  // namespace

std::string sign_in_origin() {
  const auto value = setting("ZELVO_SIGN_IN_ORIGIN", "");
  if (value.empty()) return std::string(kDefaultSignInOrigin);
  // The trimmed origin is returned, not the text as it was set.
  if (auto origin = plain_origin(value); origin && secure_or_loopback(*origin)) return *origin;
  platform::log::err("settings",
                     "ZELVO_SIGN_IN_ORIGIN is not an https origin (or http on this machine); using " +
                         std::string(kDefaultSignInOrigin));
  return std::string(kDefaultSignInOrigin);
}

std::string update_origin() { return setting("ZELVO_UPDATE_ORIGIN", "https://updates.zelvo.example"); }

namespace {

// Gives nothing both when the hook is unset and when the build ignores hooks.
std::optional<std::filesystem::path> hook_file(std::string_view name) {
  auto file = test_hook(name);
  if (!file) return std::nullopt;
  return std::filesystem::path(*file);
}

}  // namespace

std::optional<std::filesystem::path> update_ca_file() { return hook_file(kUpdateCaFileHook); }

std::optional<std::filesystem::path> update_public_key_file() {
  auto file = hook_file(kUpdatePublicKeyFileHook);
  if (file) {
    platform::log::err("settings",
                       "update packages are checked with the key in " + file->string() + ", not the built-in key");
  }
  return file;
}

std::optional<std::filesystem::path> opener_record_file() { return hook_file(kOpenerRecordHook); }

std::string ble_backend() { return setting("ZELVO_BLE_BACKEND", "system"); }

std::optional<std::filesystem::path> sim_devices_file() {
  auto file = setting("ZELVO_SIM_DEVICES", "");
  if (file.empty()) return std::nullopt;
  return std::filesystem::path(file);
}

std::optional<std::filesystem::path> sim_lan_moves_file() {
  auto file = setting("ZELVO_SIM_LAN_MOVES", "");
  if (file.empty()) return std::nullopt;
  return std::filesystem::path(file);
}

std::optional<std::filesystem::path> dialog_script_file() { return hook_file(kDialogScriptHook); }

}  // namespace zelvo::lib::settings
