/*
 * Finds the per-user data directory and the resource folder beside the running program. The data
 * directory comes from the environment, with the account record as a fallback for the home
 * directory; the resource folder is derived from the executable path that Linux exposes under
 * /proc. Failures are returned as Result errors.
 */
#include "platform/paths/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace zelvo::platform::paths {

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<std::filesystem::path> app_data_dir(const EnvLookup& env) {
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg) / kIdentifier;
  }
  std::optional<std::string> home = env("HOME");
  // Only an unset or empty HOME reaches the account record. A relative HOME is kept and then fails
  // the absolute-path test below.
  if (!home || home->empty()) {
    // No HOME in the environment: fall back to the account's own record.
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir) {
      home = pw->pw_dir;
    }
  }
  if (!home || home->empty() || !std::filesystem::path(*home).is_absolute()) {
    return fail("could not resolve the application data directory: no home directory");
  }
  return std::filesystem::path(*home) / ".local" / "share" / kIdentifier;
}

Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("could not resolve the executable path: " + ec.message());
  return exe;
}

Result<std::filesystem::path> resource_dir_beside(const std::filesystem::path& executable) {
  auto dir = executable.parent_path() / "resources";
  std::error_code ec;
  // With ec passed, a missing or unreadable path yields false instead of throwing, so both end in
  // the same error.
  if (!std::filesystem::is_directory(dir, ec)) {
    return fail("could not resolve the resource directory: " + dir.string() + " is not a directory");
  }
  return dir;
}

Result<std::filesystem::path> resource_dir() {
  auto exe = executable_path();
  if (!exe) return fail(exe.error());
  return resource_dir_beside(*exe);
}

}  // namespace zelvo::platform::paths
