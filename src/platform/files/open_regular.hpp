#pragma once

#include <filesystem>
#include <string_view>

#include "platform/common/result.hpp"

namespace zelvo::platform::files {

inline constexpr std::string_view kNotARegularFile = "not a regular file";

// A read-only descriptor (close-on-exec) of the file at `path`, only when it is
// a regular file: a named pipe, a device (/dev/zero, a tty), a socket or a
// directory is refused with kNotARegularFile, decided on the descriptor itself
// so nothing can be swapped in between. The open never waits (a pipe without a
// writer would hold it for ever); the descriptor blocks again once checked.
// `follow_links` false refuses a symbolic link at the path itself (the system's
// text, "Too many levels of symbolic links"). Other failures: the system's text.
Result<int> open_regular_file(const std::filesystem::path& path, bool follow_links = true);

}  // namespace zelvo::platform::files
