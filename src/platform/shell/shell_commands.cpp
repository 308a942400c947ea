/*
 * Routes one page call to the shell's own commands. The permission check comes first, then the
 * module and command names pick a branch, which checks its arguments before it acts. Each branch
 * either answers the responder itself or moves it on to the actions or the updater, which then owe
 * the answer. The credential work on a store is a separate function that returns its result
 * instead of answering.
 */
#include "platform/shell/shell_commands.hpp"

#include <limits>

#include "platform/credentials/page_credentials.hpp"
#include "platform/shell/permissions.hpp"

namespace zelvo::platform::shell {

std::string command_not_found(std::string_view name) {
  std::string text = "Command ";
  text.append(name).append(" not found");
  return text;
}

std::string shell_command_unavailable(std::string_view module, std::string_view command) {
  std::string text(module);
  text.append(".").append(command).append(" is not available in this build");
  return text;
}

namespace {

// An empty string passes here, unlike in string_arg. The object test comes first because at()
// throws on other JSON types.
Result<std::string> text_member(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args.at(key).is_string()) {
    return fail(std::string("credentials: `") + key + "` must be a string");
  }
  return args.at(key).get<std::string>();
}

// find() gives end() when args is not an object, so that case is refused like a missing key. The
// type test must precede get_ref, which throws on a mismatch.
Result<std::string> string_arg(const ShellMessage& message, const char* key) {
  auto it = message.args.find(key);
  if (it == message.args.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return fail(message.module + "." + message.command + " needs a non-empty string \"" + key + "\"");
  }
  return it->get<std::string>();
}

// A missing or null code means 0. A fraction such as 3.0 is refused because it is not stored as an
// integer, and 2147483648 is refused rather than narrowed to int.
Result<int> exit_code_arg(const ShellMessage& message) {
  auto it = message.args.find("code");
  if (it == message.args.end() || it->is_null()) return 0;
  if (it->is_number_integer()) {
    const auto code = it->get<std::int64_t>();
    if (code >= std::numeric_limits<int>::min() && code <= std::numeric_limits<int>::max()) {
      return static_cast<int>(code);
    }
  }
  return fail("process.exit needs an integer \"code\"");
}

}  // namespace

Result<Json> page_credential_call(credentials::CredentialStore& store, std::string_view command, const Json& args) {
  auto name = text_member(args, "name");
  if (!name) return fail(name.error());
  if (command == "store") {
    auto secret = text_member(args, "secret");
    if (!secret) return fail(secret.error());
    if (auto stored = credentials::page_store(store, *name, *secret); !stored) return fail(stored.error());
    return Json(nullptr);
  }
  if (command == "read") {
    auto secret = credentials::page_read(store, *name);
    if (!secret) return fail(secret.error());
    // A read that succeeds without a value answers null, which the page can tell from an empty
    // string.
    return *secret ? Json(**secret) : Json(nullptr);
  }
  // Any command other than store and read ends up here, so the caller must have checked the name;
  // run_shell_command passes on only the three it knows.
  if (auto removed = credentials::page_delete(store, *name); !removed) return fail(removed.error());
  return Json(nullptr);
}

void run_shell_command(const AppContext& context, ShellActions& actions, ShellMessage message,
                       Responder responder) {
  // Both are views into the message's strings, so neither may be read once that string has been
  // moved from.
  const std::string_view module = message.module;
  const std::string_view command = message.command;

  // Credentials, settings and close pass this check without a table entry. Since it runs before
  // the dispatch, an unlisted command is told it is not allowed, whether or not it exists.
  if (auto allowed = check_shell_command(context.permissions, module, command); !allowed) {
    responder.reject(allowed.error());
    return;
  }

  if (module == kCredentialsModule) {
    if (command == "store" || command == "read" || command == "delete") {
      actions.credentials(std::move(message.command), std::move(message.args), std::move(responder));
    } else {
      responder.reject(shell_command_unavailable(module, command));
    }
    return;
  }

  if (module == kSettingsModule) {
    if (command == "read") {
      responder.resolve(context.page_settings);
    } else {
      responder.reject(shell_command_unavailable(module, command));
    }
    return;
  }

  if (module == kCloseModule) {
    if (command != "answer") {
      responder.reject(shell_command_unavailable(module, command));
      return;
    }
    auto answer = string_arg(message, "answer");
    if (!answer) {
      responder.reject(answer.error());
      return;
    }
    if (auto answered = actions.answer_close(*answer); !answered) {
      responder.reject(answered.error());
      return;
    }
    responder.resolve(nullptr);
    return;
  }

  if (module == "app" && command == "version") {
    responder.resolve(context.version);
    return;
  }

  // Listeners live in the page (bridge.js); the native side only decides whether
  // the page may listen at all.
  if (module == "event" && (command == "listen" || command == "unlisten")) {
    auto event = string_arg(message, "event");
    if (!event) {
      responder.reject(event.error());
      return;
    }
    responder.resolve(nullptr);
    return;
  }

  if (module == "opener" && command == "open_url") {
    auto url = string_arg(message, "url");
    if (!url) {
      responder.reject(url.error());
      return;
    }
    // A second gate: the permission table admitted the command, and the patterns now decide on
    // this one URL.
    if (auto allowed = check_opener_url(context.permissions, *url); !allowed) {
      responder.reject(allowed.error());
      return;
    }
    actions.open_url(std::move(*url), std::move(responder));
    return;
  }

  if (module == "process" && command == "exit") {
    auto code = exit_code_arg(message);
    if (!code) {
      responder.reject(code.error());
      return;
    }
    // The code has been checked by now, so a refused call leaves the application running. The page
    // is answered before the exit is requested.
    responder.resolve(nullptr);
    actions.exit(*code);
    return;
  }

  if (module == "process" && command == "restart") {
    responder.resolve(nullptr);
    actions.restart();
    return;
  }

  if (module == "webview" && command == "hide_tooltip") {
    actions.hide_tooltip();
    responder.resolve(nullptr);
    return;
  }

  if (module == "updater" && (command == "check" || command == "download_and_install")) {
    // Null means there is no updater, and the call is refused. Otherwise the updater takes the
    // responder and answers in its own time.
    SelfUpdater* updater = actions.updater();
    if (updater == nullptr) {
      responder.reject(std::string(kUpdaterUnavailable));
    } else if (command == "check") {
      updater->check(std::move(responder));
    } else {
      updater->download_and_install(std::move(responder));
    }
    return;
  }

  // Reached by permitted names that no branch handles: with "window:set_size" in the table, the
  // page is told "window.set_size is not available in this build".
  responder.reject(shell_command_unavailable(module, command));
}

}  // namespace zelvo::platform::shell
