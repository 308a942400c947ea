#include "platform/shell/permissions.hpp"

#include <algorithm>
#include <cctype>

namespace zelvo::platform::shell {

std::string shell_command_refused(std::string_view module, std::string_view command) {
  std::string text = "shell command ";
  text.append(module).append(".").append(command).append(" is not allowed");
  return text;
}

Status check_shell_command(const Permissions& permissions, std::string_view module, std::string_view command) {
  if (module == kCredentialsModule || module == kSettingsModule || module == kCloseModule) return {};
  if (permissions.allows(module, command)) return {};
  return fail(shell_command_refused(module, command));
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy with one backtrack point: the last '*' seen absorbs one more character
  // whenever the rest fails to match.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

// The URL with its scheme (everything before the first ':') in lower case.
std::string lower_scheme(std::string_view url) {
  std::string out(url);
  const auto colon = out.find(':');
  const auto end = colon == std::string::npos ? 0 : colon;
  std::transform(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(end), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

Status check_opener_url(const Permissions& permissions, std::string_view url) {
  // A control character never belongs in a URL; refusing it keeps a crafted
  // line break from reaching the desktop's handler or the opener record.
  const bool has_control = std::ranges::any_of(url, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  if (has_control) return fail("the opener does not allow a URL with control characters");
  const std::string normalized = lower_scheme(url);
  for (const auto& pattern : permissions.opener_url_patterns) {
    if (glob_match(lower_scheme(pattern), normalized)) return {};
  }
  return fail("the opener does not allow " + std::string(url));
}

}  // namespace zelvo::platform::shell
