#pragma once

// The installed copy the running application belongs to, and its replacement
// by an update: unpacked beside it, checked, then swapped in with one rename.
// Whatever fails, the installed copy stays as it was and nothing of the
// attempt is left behind.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"
#include "updater/package.hpp"

namespace zelvo::updater {

inline constexpr std::string_view kNotInstalled =
    "This copy of Zelvo Control Voduro was not installed as a folder of its own (there is no install.json beside "
    "its program), so it cannot update itself.";
inline constexpr std::string_view kSystemManaged =
    "This copy of Zelvo Control Voduro belongs to the system and is updated by the system's package manager; "
    "nothing was changed.";

struct InstalledCopy {
  std::filesystem::path dir;
  InstallManifest manifest;
};

// The install folder holding `executable` (the running program), told by its
// install.json; kNotInstalled when there is none.
Result<InstalledCopy> locate_installed_copy(const std::filesystem::path& executable);

// kSystemManaged when the user cannot replace the folder (it is not theirs, or
// it or its parent cannot be written); nothing when they can.
std::optional<std::string> replace_refusal(const InstalledCopy& copy);

// The renames that put an update in place, as rename(2) and renameat2(2) with
// RENAME_EXCHANGE do them (0, or -1 with errno set); tests make one fail.
struct FolderRenames {
  static int system_exchange(const std::filesystem::path& from, const std::filesystem::path& to);
  static int system_rename(const std::filesystem::path& from, const std::filesystem::path& to);
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> exchange = &system_exchange;
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename = &system_rename;
};

// Unpacks `package` beside the installed copy, checks that it is this
// application at `version`, and puts it in the copy's place. Answers the
// program of the new copy. Where the file system cannot exchange two folders
// in one step, the old copy steps aside first; should the update then not
// take its place and the old copy not come back either, the error says where
// the old copy stands.
Result<std::filesystem::path> replace_installed_copy(const InstalledCopy& copy, ByteView package,
                                                     std::string_view version, const FolderRenames& renames = {});

// Removes what earlier installs left beside the copy (a staging folder or an
// old copy after a crash), except folders an install running now holds.
// Answers the folders removed.
std::vector<std::filesystem::path> remove_leftovers(const InstalledCopy& copy);

}  // namespace zelvo::updater
