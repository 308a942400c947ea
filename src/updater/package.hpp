#pragma once

// What an installed copy of the application is, and the update package that
// carries one (docs/update-signing.md): a directory holding install.json, the
// executable and its resources; the package is that directory's contents as a
// gzip-compressed tar.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"

namespace zelvo::updater {

inline constexpr std::string_view kPackageName = "zelvo-control-center";
inline constexpr std::string_view kManifestFile = "install.json";
inline constexpr std::string_view kExecutableFile = "zelvo-control-center";

// install.json: {"package": "zelvo-control-center", "version": "<semantic version>"}.
struct InstallManifest {
  std::string package;
  std::string version;
};

Result<InstallManifest> read_manifest(const std::filesystem::path& dir);

// Unpacks `package` into the empty directory `dir`. Only directories and
// regular files with relative paths that stay inside `dir` are accepted; any
// other entry (a link, a device, an absolute path, "..") or a damaged archive
// fails the whole unpacking, leaving whatever was written for the caller to remove.
Status unpack_package(ByteView package, const std::filesystem::path& dir);

// That `dir` holds a complete copy of this application at `version`: the
// manifest names this package and that version, and the executable is a
// regular file the owner may run.
Status check_unpacked(const std::filesystem::path& dir, std::string_view version);

}  // namespace zelvo::updater
