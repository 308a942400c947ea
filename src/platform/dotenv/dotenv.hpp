#pragma once

#include <cstddef>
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

// The first regular file named ".env" in `start` or one of its parents.
std::optional<std::filesystem::path> find_file(const std::filesystem::path& start);

// What a load did; start-up ignores it, tests read it.
struct LoadReport {
  std::optional<std::filesystem::path> file;
  std::size_t applied = 0;  // variables set from the file
  bool complete = false;    // false when reading stopped at an unreadable file or a bad line
};

// Loads the nearest .env from `start` upwards into the process environment.
// A variable already set keeps its value; a failure stops loading, keeping the
// lines read before it, and is never raised.
LoadReport load_from(const std::filesystem::path& start);

// load_from(the working directory); a working directory that cannot be read
// loads nothing.
LoadReport load();

}  // namespace zelvo::platform::dotenv
