#pragma once

// The desktop window shell as the application sees it. The GTK/WebKitGTK
// implementation (gtk_shell.hpp) and the headless double used by tests
// (tests/support/headless_shell.hpp) both implement `App`; nothing here knows
// GTK or Asio.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/common/result.hpp"

namespace zelvo::platform::runtime {
class Runtime;
}

namespace zelvo::platform::shell {

// Answers keep their keys in the order they were built: records reach the page
// in field order, generic values are built sorted where they must be.
using Json = nlohmann::ordered_json;

// One entry of a menu tree. Predefined entries (About, Quit…) act by themselves
// and never reach the menu-event handler.
struct MenuItem {
  enum class Kind { item, submenu, separator, predefined };
  Kind kind = Kind::item;
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
  std::vector<MenuItem> children;  // submenu entries
};

// Top-level items of an application menu.
using Menu = std::vector<MenuItem>;

// What long-lived parts of the application keep of the shell: safe to copy and
// to use from any thread.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends a named event with a JSON payload to the page listeners of every window.
  virtual Status emit(std::string_view event, const Json& payload) = 0;

  // The per-user data directory (named after the identifier); nothing is created.
  virtual Result<std::filesystem::path> app_data_dir() const = 0;

  // The application's resource directory.
  virtual Result<std::filesystem::path> resource_dir() const = 0;

  // Queues `job` to run on the main (UI) thread.
  virtual void run_on_main(std::function<void()> job) = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

// The one answer to one page call. Answering a second time, or after the page has
// gone, is ignored. May be moved to and answered from any thread; the answer is
// delivered to the page on the main thread.
class Responder {
 public:
  using Deliver = std::function<void(Result<Json>)>;
  // An answer already in the JSON text the page receives, made once and
  // shared by every call it answers.
  using JsonText = std::shared_ptr<const std::string>;
  using DeliverText = std::function<void(JsonText)>;

  Responder() = default;
  explicit Responder(Deliver deliver) : deliver_(std::make_shared<Deliver>(std::move(deliver))) {}
  // A responder that can hand JSON text on as it is; `deliver` takes the rest.
  Responder(Deliver deliver, DeliverText deliver_text)
      : deliver_(std::make_shared<Deliver>(std::move(deliver))),
        deliver_text_(std::make_shared<DeliverText>(std::move(deliver_text))) {}

  void resolve(Json value) { answer(std::move(value)); }
  void reject(std::string message) { answer(fail(std::move(message))); }
  void answer(Result<Json> outcome) {
    if (!deliver_) return;
    auto deliver = std::move(deliver_);
    deliver_text_.reset();
    if (*deliver) (*deliver)(std::move(outcome));
  }
  // A success given as JSON text (which must be valid JSON). A responder that
  // cannot take text gets the parsed value instead.
  void answer_text(Result<JsonText> outcome) {
    if (!deliver_) return;
    if (!outcome || !*outcome) return answer(outcome ? Result<Json>(fail("empty answer")) : fail(outcome.error()));
    if (!deliver_text_ || !*deliver_text_) return answer(Json::parse(**outcome));
    auto deliver = std::move(deliver_text_);
    deliver_.reset();
    (*deliver)(std::move(*outcome));
  }

 private:
  std::shared_ptr<Deliver> deliver_;
  std::shared_ptr<DeliverText> deliver_text_;
};

// Which page made a call: the web view (numbered for the process's life) and
// the document it showed (the view's count of committed documents). A reload
// is a new page of the same view.
struct PageId {
  std::uint64_t view = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const PageId&, const PageId&) = default;
};

// One call of an application command from the page. `args` is empty when the
// call carried raw bytes instead of a JSON object. `page` is empty for a call
// that no page made.
struct CommandCall {
  std::string name;
  std::optional<Json> args;
  std::optional<PageId> page{};
};

// Told on the main thread that the pages of `page.view` up to and including
// `page.generation` have gone: the view showed a new document, its web process
// ended, or the view was destroyed (then the generation is the largest).
using PageEndedHandler = std::function<void(PageId page)>;

// Told on the main thread when the application ends, once its window has gone
// (and every page with it) and before the runtime stops: what the pages left
// running may still go out here. It may wait, briefly: the process ends after it.
using ShutdownHandler = std::function<void()>;

class App;

// The application's command handler: answers through the responder, returns
// whether the name was one of its commands (the shell answers the others).
using CommandHandler = std::function<bool(App& app, CommandCall call, Responder responder)>;

// The one state object per type that the shell keeps for the commands.
class ManagedState {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    entries_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> get() const {
    auto it = entries_.find(std::type_index(typeid(T)));
    if (it == entries_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> entries_;
};

using MenuEventHandler = std::function<void(AppHandle& app, std::string_view item_id)>;

// The running application, as the setup hook and the commands see it.
class App {
 public:
  virtual ~App() = default;

  virtual AppHandlePtr handle() = 0;
  virtual ManagedState& state() = 0;
  virtual runtime::Runtime& runtime() = 0;

  // The platform's default application menu.
  virtual Result<Menu> default_menu() = 0;
  // Installs `menu` as the application menu, releasing the previous one.
  virtual Status set_app_menu(const Menu& menu) = 0;
  // Registers the handler called with the id of every clicked application item.
  virtual void on_menu_event(MenuEventHandler handler) = 0;
  // Registers the handler told when pages go. A shell without pages never calls it.
  virtual void on_page_ended(PageEndedHandler) {}
  // Registers a handler told at shutdown. A shell that never ends one never calls it.
  virtual void on_shutdown(ShutdownHandler) {}
};

// One file served to the web view.
struct ServedFile {
  std::vector<std::uint8_t> body;
  std::string content_type;
};

// The window the shell creates at start-up.
struct WindowConfig {
  std::string label;
  std::string title;
  std::string page;  // the embedded page the web view opens, e.g. "index.html"
  int width = 0;     // inner size, logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // URL templates with {{target}}, {{arch}}, {{current_version}}
  std::string public_key;              // base64 of the two-line signing-key text
};

// Which of the shell's own page commands the page may call, as "module:command"
// ("app:version", "opener:open_url"…), and the URL patterns the opener accepts
// ("https://*"). The application's own commands are not covered: they are always allowed.
struct Permissions {
  std::vector<std::string> allowed_shell_commands;
  std::vector<std::string> opener_url_patterns;

  bool allows(std::string_view module, std::string_view command) const {
    for (const auto& entry : allowed_shell_commands) {
      if (entry.size() == module.size() + 1 + command.size() && entry.starts_with(module) &&
          entry[module.size()] == ':' && entry.ends_with(command)) {
        return true;
      }
    }
    return false;
  }
};

// The compiled-in application context the shell runs with.
struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig window;
  UpdaterConfig updater;
  Permissions permissions;
  // The Content-Security-Policy the page is served with.
  std::string content_security_policy;
  // Run-time settings the page reads with settings.read (a JSON object of texts).
  Json page_settings = Json::object();
  // Looks a request path ("/index.html", "/assets/x.js") up in the embedded files.
  std::function<Result<ServedFile>(std::string_view path)> assets;
  // The application's icon as PNG files of several sizes, smallest first: the
  // windows' icon and the About dialog's logo. Empty: the toolkit's defaults.
  std::vector<std::vector<std::uint8_t>> icons;
};

// The application's own updater behind the page commands updater.check and
// updater.download_and_install. Called on the main thread; answers from any.
class SelfUpdater {
 public:
  virtual ~SelfUpdater() = default;
  // Answers the update on offer, or null when there is none.
  virtual void check(Responder responder) = 0;
  // Installs the update the last check offered, reporting the download's
  // progress as events; answers null once it is installed.
  virtual void download_and_install(Responder responder) = 0;
  // The program a restart starts: the freshly installed one once an update
  // has been installed, else nothing (the running one again).
  virtual std::optional<std::filesystem::path> restart_program() const = 0;
};

// Makes the updater once the shell runs; it may keep the handle.
using SelfUpdaterFactory = std::function<std::shared_ptr<SelfUpdater>(App& app, const AppContext& context)>;

// What the start-up hands the shell before it runs.
struct Builder {
  std::function<Status(App&)> setup;
  CommandHandler commands;
  // Absent: the updater commands answer that this build has no updater.
  SelfUpdaterFactory updater{};
};

}  // namespace zelvo::platform::shell
