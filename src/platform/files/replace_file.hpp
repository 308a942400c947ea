#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"

namespace zelvo::platform::files {

struct ReplaceOptions {
  // The new file's permission bits exactly; absent: those of the file replaced,
  // or 0666 narrowed by the umask for a new file.
  std::optional<mode_t> mode;
  // A symbolic link at the path: replace the file it points to (true) or the
  // link itself (false).
  bool replace_link_target = true;
};

// Writes `contents` to a new file beside `path`, flushes it to disk and renames
// it over `path`, so a crash leaves the old file or the new one, never a mix.
// No temporary file is left behind on failure. Fails with the system's text.
Status replace_file(const std::filesystem::path& path, ByteView contents, ReplaceOptions options = {});

}  // namespace zelvo::platform::files
