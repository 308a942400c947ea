#pragma once

// The installed copy the running application belongs to, and its replacement
// by an update: unpacked beside it, checked, then swapped in with one rename.
// Whatever fails, the installed copy stays as it was and nothing of the
// attempt is left behind.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// Unpacks `package` beside the installed copy, checks that it is this
// application at `version`, and puts it in the copy's place. Answers the
// program of the new copy.
Result<std::filesystem::path> replace_installed_copy(const InstalledCopy& copy, ByteView package,
                                                     std::string_view version);

}  // namespace zelvo::updater
