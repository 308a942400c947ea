// Reads any text as a .env file, line by line as the loader splits it. A line
// either is malformed or gives an entry (or none, for blanks and comments); an
// entry's key is a variable name, and its value, written back double-quoted
// with every escape the reader knows, reads back as the same entry.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/dotenv/dotenv.hpp"

namespace {

namespace dotenv = zelvo::platform::dotenv;

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_name(std::string_view key) {
  const auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (key.empty() || !start(key.front())) return false;
  for (char c : key) {
    if (!start(c) && !(c >= '0' && c <= '9') && c != '.') return false;
  }
  return true;
}

std::string double_quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '$': out += "\\$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    const std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;

    const auto parsed = dotenv::parse_line(line);
    if (!parsed || !parsed->entry) continue;
    const dotenv::Entry& entry = *parsed->entry;
    check(is_name(entry.key));
    for (const std::string& again : {entry.key + "=" + double_quoted(entry.value),
                                     "export " + entry.key + " = " + double_quoted(entry.value) + " # again\r"}) {
      const auto reread = dotenv::parse_line(again);
      check(reread && reread->entry && reread->entry->key == entry.key && reread->entry->value == entry.value);
    }
  }
  return 0;
}
