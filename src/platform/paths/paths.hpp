#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/common/result.hpp"

namespace zelvo::platform::paths {

// The application's identifier; the per-user data directory is named after it.
inline constexpr std::string_view kIdentifier = "com.zelvo.controlcenter";

// Reads one environment variable; tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
std::optional<std::string> process_env(std::string_view name);

// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier> when XDG_DATA_HOME
// is unset, empty or relative. Nothing is created.
Result<std::filesystem::path> app_data_dir(const EnvLookup& env = process_env);

// The folder "resources" beside the executable (the build links the project's
// resource folder there too); an error when it is missing.
Result<std::filesystem::path> resource_dir();
Result<std::filesystem::path> resource_dir_beside(const std::filesystem::path& executable);

// The running executable's own path.
Result<std::filesystem::path> executable_path();

}  // namespace zelvo::platform::paths
