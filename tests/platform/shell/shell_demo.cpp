// A small program around the real window shell, for the end-to-end harness
// (tests/e2e/run --app <build>/tests/platform/shell/shell_demo): the embedded
// front end, the application's context values, a menu with a Help entry that
// emits "menu://<id>", and a few commands that exercise the bridge from the
// main thread and from the runtime.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "platform/assets/assets.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/gtk_shell.hpp"

namespace shell = zelvo::platform::shell;
using shell::Json;

namespace {

// Builds the context by value for run_gtk. The demo_* names that demo_commands answers are not
// among the allowed shell commands below; those cover only the shell's own colon-separated names.
shell::AppContext demo_context() {
  shell::AppContext context;
  context.product_name = "Zelvo Control Voduro";
  context.version = ZELVO_DEMO_VERSION;
  context.identifier = "com.zelvo.controlcenter";
  context.window = {.label = "main",
                    .title = "Zelvo Control Voduro",
                    .page = "index.html",
                    .width = 1440,
                    .height = 920,
                    .min_width = 1100,
                    .min_height = 720,
                    .resizable = true};
  context.permissions.allowed_shell_commands = {
      "app:version",  "event:listen",    "event:unlisten", "opener:open_url",
      "process:exit", "process:restart", "updater:check",  "updater:download_and_install"};
  context.permissions.opener_url_patterns = {"mailto:*", "tel:*", "http://*", "https://*"};
  context.content_security_policy =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
      "media-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; object-src 'none'; "
      "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  // A failed lookup passes its own error on. On success the body is moved out of the local result,
  // and the content type becomes a string that the served file owns.
  context.assets = [](std::string_view path) -> zelvo::Result<shell::ServedFile> {
    auto asset = zelvo::platform::assets::find_asset(path);
    if (!asset) return zelvo::fail(asset.error());
    return shell::ServedFile{std::move(asset->body), std::string(asset->content_type)};
  };
  return context;
}

// The arguments come by value because the coroutine goes on after demo_commands has returned. Even
// with a delay of 0 the answer is given on the runtime, not inside the command call.
asio::awaitable<void> answer_later(std::chrono::milliseconds delay, shell::Responder responder, Json value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  responder.resolve(std::move(value));
}

// Emits [[event, payload], …] in order from one runtime thread.
asio::awaitable<void> emit_later(shell::AppHandlePtr app, Json events) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
  co_await timer.async_wait(asio::use_awaitable);
  for (const auto& event : events) {
    // Entries that are not an [event, payload] pair are skipped silently:
    // [["a",1],["b"],["c",null]] emits a and c. A failed emit is reported below and the rest are
    // still sent.
    if (!event.is_array() || event.size() != 2 || !event[0].is_string()) continue;
    if (auto sent = app->emit(event[0].get<std::string>(), event[1]); !sent) {
      std::fprintf(stderr, "emit failed: %s\n", sent.error().c_str());
    }
  }
}

// True means that the name was known, not that an answer has gone out: demo_later answers
// afterwards and demo_drop not at all. False leaves an unknown name to the caller.
bool demo_commands(shell::App& app, shell::CommandCall call, shell::Responder responder) {
  // A call without JSON arguments gets an empty object here, so the value() lookups below fall
  // back to their defaults; demo_echo looks at call.args itself to tell the two apart.
  const Json args = call.args.value_or(Json::object());
  if (call.name == "debug_log") {
    std::printf("[debug] %s\n", args.value("message", std::string()).c_str());
    std::fflush(stdout);
    responder.resolve(nullptr);
  } else if (call.name == "demo_ping") {
    responder.resolve("pong");
  } else if (call.name == "demo_echo") {
    responder.resolve(call.args ? Json{{"args", *call.args}} : Json{{"bytes", true}});
  } else if (call.name == "demo_later") {
    const auto delay = std::chrono::milliseconds(args.value("ms", 0));
    // The responder moves into the coroutine and must not be used here afterwards.
    app.runtime().spawn(answer_later(delay, std::move(responder), args.value("value", Json())));
  } else if (call.name == "demo_emit") {
    // The coroutine gets its own handle instead of the app reference, since it runs after this
    // call has returned. Its 10 ms wait gives the answer below a head start.
    app.runtime().spawn(emit_later(app.handle(), args.value("events", Json::array())));
    responder.resolve(nullptr);
  } else if (call.name == "demo_drop") {
    // The responder goes away unanswered.
  } else if (call.name == "demo_throw") {
    throw std::runtime_error("demo_throw failed on purpose");
  } else {
    return false;
  }
  return true;
}

// Adds a Help submenu to the default menu and installs the result before the handler is
// registered. The forced failure comes last, so it strikes with the menu already in place.
zelvo::Status demo_setup(shell::App& app) {
  auto menu = app.default_menu();
  if (!menu) return zelvo::fail(menu.error());
  shell::MenuItem check;
  check.id = "check-for-updates";
  check.text = "Check for Updates…";
  shell::MenuItem help;
  help.kind = shell::MenuItem::Kind::submenu;
  help.id = "help";
  help.text = "Help";
  help.children.push_back(std::move(check));
  menu->push_back(std::move(help));
  if (auto installed = app.set_app_menu(*menu); !installed) return installed;
  app.on_menu_event([](shell::AppHandle& handle, std::string_view id) {
    (void)handle.emit("menu://" + std::string(id), nullptr);
  });
  // Being set is enough, even to an empty string, unlike ZELVO_OPENER_RECORD in main, which is
  // ignored when empty.
  if (const char* failure = std::getenv("ZELVO_DEMO_SETUP_FAILURE"); failure != nullptr) {
    return zelvo::fail(failure);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  auto options = shell::shell_options_from_args(argc, argv);
  if (const char* record = std::getenv("ZELVO_OPENER_RECORD"); record != nullptr && *record != '\0') {
    options.opener_record = record;
  }
  auto result = shell::run_gtk({.setup = demo_setup, .commands = demo_commands, .updater = {}}, demo_context(),
                               std::move(options));
  if (!result) {
    std::fprintf(stderr, "shell demo: %s\n", result.error().message.c_str());
    // Failure of the shell itself exits with 101; otherwise the value from run_gtk becomes the
    // exit code.
    return 101;
  }
  return *result;
}
