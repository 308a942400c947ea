#pragma once

// Whole-file reads and writes for the commands that move files between the
// user's disk and the page. Failures are the system's own texts; the commands
// put their prefixes in front.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"
#include "platform/files/open_regular.hpp"

namespace zelvo::lib {

inline constexpr std::string_view kNotARegularFile = platform::files::kNotARegularFile;

// Every byte of the file. Only a regular file is read (kNotARegularFile
// otherwise): a directory, a pipe or a device is refused before any read.
Result<Bytes> read_whole_file(const std::filesystem::path& path);

// Creates or replaces the file with exactly `contents`. The bytes go to a
// temporary file beside it, are flushed, and the temporary file is renamed over
// the target, so a failed or interrupted save leaves the old file whole. A file
// that is replaced keeps its permission bits; a symbolic link keeps pointing
// where it did and its target is the file replaced.
Status replace_file(const std::filesystem::path& path, ByteView contents);

// The path as text for the page: bytes that are not UTF-8 are replaced.
std::string display_path(const std::filesystem::path& path);

}  // namespace zelvo::lib
