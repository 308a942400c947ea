#pragma once

// The one command handler of the window shell: finds the page's command by name,
// takes its arguments, runs it and answers. Six commands run on the calling (main)
// thread and are answered before `dispatch` returns; all others run as tasks of
// the application's runtime and are answered when their task ends.

#include <string_view>
#include <vector>

#include "platform/shell/shell.hpp"

namespace zelvo::lib {

enum class RunKind { sync, async };

struct CommandInfo {
  std::string_view name;
  RunKind run;
};

// Handles `call` when its name is exactly (case-sensitively) one of the table's
// names and returns true; otherwise returns false without touching the responder,
// and the shell answers with `command_not_found(call.name)` (command_args.hpp).
bool dispatch(platform::shell::App& app, platform::shell::CommandCall call, platform::shell::Responder responder);

// `dispatch` as the shell's command handler.
platform::shell::CommandHandler make_dispatcher();

// Takes the call's arguments as `dispatch` would, without running the body: the
// argument failure `dispatch` would answer, or success. Unknown names fail with
// the not-found text.
Status check_arguments(platform::shell::App& app, const platform::shell::CommandCall& call);

// Every command of the table with its run kind, sorted by name.
std::vector<CommandInfo> command_list();

}  // namespace zelvo::lib
