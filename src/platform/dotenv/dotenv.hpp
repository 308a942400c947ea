#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <span>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::platform::dotenv {

// One KEY=VALUE line of a .env file.
struct Entry {
  std::string key;
  std::string value;
};

// What happened to a line: blank lines and comments carry no entry.
struct ParsedLine {
  std::optional<Entry> entry;
};

// Reads one line: blank, "# comment", or [export] KEY=VALUE where VALUE is bare
// (trimmed, a " #" starts a comment), 'single-quoted' (literal) or
// "double-quoted" (\\ \" \n \r \t \$ escapes). Anything else is malformed.
std::optional<ParsedLine> parse_line(std::string_view line);

// The first entry named ".env" that is not a directory, in `start` or one of
// its parents (what it is, is looked at when it is opened).
std::optional<std::filesystem::path> find_file(const std::filesystem::path& start);

// Who may supply settings through the file, and which settings it may hold.
struct LoadPolicy {
  // The only keys taken from the file; any other line is passed over. Variables
  // that libraries read (GTK_*, LD_*, …) and test hooks are never on it.
  std::span<const std::string_view> allowed;
  // The file must belong to this user and be writable by nobody else, or it is
  // not read at all: another local user could otherwise plant one in a shared
  // parent such as /tmp.
  uid_t owner = ::geteuid();
  // Reads the open file's owner and mode; tests give it a foreign owner.
  std::function<int(int fd, struct stat* out)> stat_file = [](int fd, struct stat* out) { return ::fstat(fd, out); };
};

// What a load did; start-up reports only a refused file, tests read the rest.
struct LoadReport {
  std::optional<std::filesystem::path> file;
  std::size_t applied = 0;  // variables set from the file
  std::size_t passed_over = 0;  // well-formed lines whose key is not allowed
  bool complete = false;    // false when reading stopped at an unreadable file or a bad line
  // Why the file found was not read at all (its owner or mode, or it is not a
  // regular file: a pipe, a device, a symbolic link); empty otherwise.
  std::string refused;
};

// Loads the nearest .env from `start` upwards into the process environment.
// A variable already set keeps its value; a failure stops loading, keeping the
// lines read before it, and is never raised.
LoadReport load_from(const std::filesystem::path& start, const LoadPolicy& policy);

// load_from(the working directory); a working directory that cannot be read
// loads nothing.
LoadReport load(const LoadPolicy& policy);

}  // namespace zelvo::platform::dotenv
