#pragma once

// The gate in front of the shell's own page commands: the application context's
// permission table, the opener's URL patterns, and the refusal texts.

#include <string>
#include <string_view>

#include "platform/common/result.hpp"
#include "platform/shell/shell.hpp"

namespace zelvo::platform::shell {

// The credential operations belong to the shell itself; the permission table
// does not list them and cannot refuse them.
inline constexpr std::string_view kCredentialsModule = "credentials";
// Likewise the read of the page's run-time settings.
inline constexpr std::string_view kSettingsModule = "settings";
// Likewise the page's answer to a close request the shell holds: it grants no
// window permission, since it can only let go of a request the shell made.
inline constexpr std::string_view kCloseModule = "close";

// "shell command window.set_size is not allowed"
std::string shell_command_refused(std::string_view module, std::string_view command);

// Whether the page may call module.command.
Status check_shell_command(const Permissions& permissions, std::string_view module, std::string_view command);

// Glob match where '*' stands for any run of characters (none included) and
// every other character for itself.
bool glob_match(std::string_view pattern, std::string_view text);

// Whether the opener may hand `url` to the desktop: it must match one of the
// patterns. The scheme is compared without regard to case, as URL schemes are.
Status check_opener_url(const Permissions& permissions, std::string_view url);

}  // namespace zelvo::platform::shell
