#include "platform/dotenv/dotenv.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace zelvo::platform::dotenv {
namespace {

constexpr std::string_view kSpace = " \t";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

bool key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool key_char(char c) { return key_start(c) || (c >= '0' && c <= '9') || c == '.'; }

// What may follow a closing quote: nothing, or white space and a comment.
bool only_comment_left(std::string_view rest) {
  rest = trim(rest);
  return rest.empty() || rest.front() == '#';
}

std::optional<std::string> parse_value(std::string_view raw) {
  std::string_view v = trim(raw);
  if (v.empty()) return std::string{};
  if (v.front() == '\'') {
    const auto close = v.find('\'', 1);
    if (close == std::string_view::npos || !only_comment_left(v.substr(close + 1))) return std::nullopt;
    return std::string(v.substr(1, close - 1));
  }
  if (v.front() == '"') {
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
      const char c = v[i];
      if (c == '"') {
        if (!only_comment_left(v.substr(i + 1))) return std::nullopt;
        return out;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (++i == v.size()) return std::nullopt;
      switch (v[i]) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case '$': out += '$'; break;
        default: return std::nullopt;
      }
    }
    return std::nullopt;  // unterminated
  }
  // Bare value: a '#' after white space starts a comment; quotes inside are refused.
  std::size_t end = v.size();
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '#' && i > 0 && (v[i - 1] == ' ' || v[i - 1] == '\t')) {
      end = i;
      break;
    }
    if (v[i] == '"' || v[i] == '\'') return std::nullopt;
  }
  return std::string(trim(v.substr(0, end)));
}

}  // namespace

std::optional<ParsedLine> parse_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view s = trim(line);
  if (s.empty() || s.front() == '#') return ParsedLine{};
  if (s.starts_with("export") && s.size() > 6 && (s[6] == ' ' || s[6] == '\t')) s = trim(s.substr(6));
  const auto eq = s.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view key = trim(s.substr(0, eq));
  if (key.empty() || !key_start(key.front())) return std::nullopt;
  for (char c : key) {
    if (!key_char(c)) return std::nullopt;
  }
  auto value = parse_value(s.substr(eq + 1));
  if (!value) return std::nullopt;
  return ParsedLine{Entry{std::string(key), std::move(*value)}};
}

std::optional<std::filesystem::path> find_file(const std::filesystem::path& start) {
  std::error_code ec;
  std::filesystem::path dir = start;
  while (true) {
    const auto candidate = dir / ".env";
    // Anything but a directory (a virtual environment is often named .env) is
    // the one: a pipe or link planted in a shared parent is refused when
    // opened, not passed over for a file further up.
    const auto entry = std::filesystem::symlink_status(candidate, ec);
    if (!ec && std::filesystem::exists(entry) && !std::filesystem::is_directory(std::filesystem::status(candidate, ec))) {
      return candidate;
    }
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

namespace {

// The whole file, or nothing when a read fails part way.
std::optional<std::string> read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

bool is_allowed(const LoadPolicy& policy, std::string_view key) {
  return std::find(policy.allowed.begin(), policy.allowed.end(), key) != policy.allowed.end();
}

}  // namespace

LoadReport load_from(const std::filesystem::path& start, const LoadPolicy& policy) {
  LoadReport report;
  report.file = find_file(start);
  if (!report.file) {
    report.complete = true;
    return report;
  }
  // Whoever may write the directory can swap the file for a named pipe or a
  // link after it was found: the open neither waits for a writer nor follows a
  // link, and what was opened is looked at before a byte is read.
  const int fd = ::open(report.file->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ELOOP) report.refused = report.file->string() + " is not read: it is a symbolic link";
    return report;
  }
  // The owner and mode of the file actually opened, so a rename in between
  // cannot slip another one in.
  struct stat info{};
  if (policy.stat_file(fd, &info) != 0) {
    ::close(fd);
    return report;
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    report.refused = report.file->string() + " is not read: it is not a regular file";
    return report;
  }
  if (info.st_uid != policy.owner || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    report.refused = report.file->string() +
                     " is not read: it belongs to another user or others may write to it";
    return report;
  }
  auto text = read_all(fd);
  ::close(fd);
  if (!text) return report;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    auto parsed = parse_line(line);
    if (!parsed) return report;
    if (!parsed->entry) continue;
    const Entry& e = *parsed->entry;
    if (!is_allowed(policy, e.key)) {
      ++report.passed_over;
      continue;
    }
    if (std::getenv(e.key.c_str()) != nullptr) continue;
    if (::setenv(e.key.c_str(), e.value.c_str(), 0) != 0) return report;
    ++report.applied;
  }
  report.complete = true;
  return report;
}

LoadReport load(const LoadPolicy& policy) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return LoadReport{};
  return load_from(cwd, policy);
}

}  // namespace zelvo::platform::dotenv
