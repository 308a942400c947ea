#pragma once

// The shell's own page commands (shell(module, command, args) in bridge.js):
// permission check, arguments, answers. What they do to the desktop goes through
// ShellActions, so all of this runs without a window.

#include <string>
#include <string_view>

#include "platform/credentials/credential_store.hpp"
#include "platform/shell/bridge_protocol.hpp"
#include "platform/shell/permissions.hpp"
#include "platform/shell/shell.hpp"

namespace zelvo::platform::shell {

// "Command NoSuchCommand not found": the answer to an application command that
// the command handler does not know.
std::string command_not_found(std::string_view name);

// "{module}.{command} is not available in this build": allowed by the permission
// table but not part of this shell.
std::string shell_command_unavailable(std::string_view module, std::string_view command);

inline constexpr std::string_view kUpdaterUnavailable = "updater is not available in this build";

// What the page commands need from the desktop. Called on the main thread, after
// the permission checks passed.
class ShellActions {
 public:
  virtual ~ShellActions() = default;
  // Hands the URL to the desktop's default handler; answers when that is done.
  virtual void open_url(std::string url, Responder responder) = 0;
  // Ends the application with `code` once the pending answers have gone out.
  virtual void exit(int code) = 0;
  // Ends the application and starts it again with the same arguments.
  virtual void restart() = 0;
  // One of the page's credential operations ("store", "read", "delete") with its
  // arguments {name, secret}; answers when the credential store has.
  virtual void credentials(std::string command, Json args, Responder responder) = 0;
  // The application's updater, when this build has one.
  virtual SelfUpdater* updater() = 0;
  // Takes down the web view's tooltip now showing: the web view looks again at
  // what lies under a resting pointer only when the pointer moves, so a dialog
  // opened under it would otherwise keep the tooltip of what it covers.
  virtual void hide_tooltip() = 0;
  // The page's answer to the close request the shell holds ("close", "asking",
  // "keep"); refused when no request waits. A shell without a window has none.
  virtual Status answer_close(std::string_view answer) {
    (void)answer;
    return fail(shell_command_unavailable(kCloseModule, "answer"));
  }
};

// The page's credential operation `command` on `store`: store {name, secret}
// answers null, read {name} the secret or null, delete {name} null. Blocking:
// callers keep it off the main thread.
Result<Json> page_credential_call(credentials::CredentialStore& store, std::string_view command, const Json& args);

// Runs one shell page command and answers it through `responder`.
void run_shell_command(const AppContext& context, ShellActions& actions, ShellMessage message,
                       Responder responder);

}  // namespace zelvo::platform::shell
