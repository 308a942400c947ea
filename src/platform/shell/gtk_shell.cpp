#include "platform/shell/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/paths/paths.hpp"
#include "platform/credentials/secret_service.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/asset_request.hpp"
#include "platform/shell/close_gate.hpp"
#include "platform/shell/gtk_icons.hpp"
#include "platform/shell/launch_environment.hpp"
#include "platform/shell/gtk_menu.hpp"
#include "platform/shell/gtk_web_view.hpp"
#include "platform/shell/main_queue.hpp"
#include "platform/shell/menu.hpp"
#include "platform/shell/page_recovery.hpp"
#include "platform/shell/shell_commands.hpp"

namespace zelvo::platform::shell {

namespace {

constexpr std::string_view kShellStopped = "the window shell has stopped";

// The page's secrets live in the desktop's Secret Service.
credentials::CredentialStore& credential_store() {
  static credentials::SecretServiceStore store;
  return store;
}

void log_error(const std::string& message) { std::fprintf(stderr, "[shell] %s\n", message.c_str()); }

// What outlives the shell in the hands of long-lived tasks (AppHandle copies):
// once `running` is false, nothing more reaches GTK.
struct ShellCore {
  std::atomic<bool> running{true};
  std::vector<WebKitWebView*> views;  // main thread only
  PageEndedHandler page_ended;        // main thread only
};

// Queues `job` for the main thread; dropped once the shell has stopped.
void post_while_running(const std::shared_ptr<ShellCore>& core, std::function<void()> job) {
  post_to_main([core, job = std::move(job)] {
    if (core->running) job();
  });
}

class GtkAppHandle final : public AppHandle {
 public:
  explicit GtkAppHandle(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}

  Status emit(std::string_view event, const Json& payload) override {
    if (!core_->running) return fail(std::string(kShellStopped));
    std::string script = event_dispatch_script(event, payload);
    post_while_running(core_, [core = core_, script = std::move(script)] {
      for (WebKitWebView* view : core->views) evaluate_in_page(view, script);
    });
    return {};
  }

  Result<std::filesystem::path> app_data_dir() const override { return paths::app_data_dir(); }
  Result<std::filesystem::path> resource_dir() const override { return paths::resource_dir(); }

  void run_on_main(std::function<void()> job) override { post_while_running(core_, std::move(job)); }

 private:
  std::shared_ptr<ShellCore> core_;
};

// "0.1.25" -> {0, 1, 25}; missing or unreadable parts are 0.
std::array<guint64, 3> version_parts(const std::string& version) {
  std::array<guint64, 3> parts{0, 0, 0};
  const char* p = version.c_str();
  for (auto& part : parts) {
    char* end = nullptr;
    part = g_ascii_strtoull(p, &end, 10);
    if (end == p || *end != '.') break;
    p = end + 1;
  }
  return parts;
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    const auto end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

// Runs what is queued on the default context (answers, deletions) until nothing
// is left, without waiting for more.
void drain_main_context() {
  for (int i = 0; i < 100000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
}

void quit_main_loop() {
  if (gtk_main_level() > 0) gtk_main_quit();
}

class GtkShell final : public App, public ShellActions {
 public:
  GtkShell(AppContext context, CommandHandler commands, runtime::Runtime& runtime, GtkShellOptions options)
      : context_(std::move(context)),
        commands_(std::move(commands)),
        runtime_(runtime),
        automation_(options.automation),
        opener_record_(std::move(options.opener_record)),
        withheld_from_launched_(std::move(options.withheld_from_launched)),
        core_(std::make_shared<ShellCore>()),
        handle_(std::make_shared<GtkAppHandle>(core_)),
        serving_{context_.assets, context_.content_security_policy} {
    menu_callbacks_ = std::make_shared<MenuCallbacks>();
    menu_callbacks_->item = [this](const std::string& id) { on_menu_item(id); };
    menu_callbacks_->predefined = [this](PredefinedAction action) { on_predefined(action); };
  }

  ~GtkShell() override {
    // Nothing WebKit still holds may call back into a destroyed shell.
    if (automation_session_ != nullptr) {
      g_signal_handlers_disconnect_by_data(automation_session_, this);
      g_object_remove_weak_pointer(G_OBJECT(automation_session_), reinterpret_cast<gpointer*>(&automation_session_));
    }
    if (web_context_ != nullptr) {
      g_signal_handlers_disconnect_by_data(web_context_, this);
      g_object_unref(web_context_);
    }
    if (accel_group_ != nullptr) g_object_unref(accel_group_);
    if (about_logo_ != nullptr) g_object_unref(about_logo_);
  }

  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // ---- App ------------------------------------------------------------------

  AppHandlePtr handle() override { return handle_; }
  ManagedState& state() override { return state_; }
  runtime::Runtime& runtime() override { return runtime_; }

  Result<Menu> default_menu() override { return default_menu_for(context_.product_name); }

  Status set_app_menu(const Menu& menu) override {
    if (!on_main_thread()) return fail("set_app_menu must be called on the main thread");
    if (box_ == nullptr) return fail("the window is gone");
    auto bar = build_menu_bar(menu, menu_callbacks_, accel_group_);
    if (!bar) return fail(bar.error());
    if (menu_bar_ != nullptr) gtk_widget_destroy(menu_bar_);
    menu_bar_ = *bar;
    gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(box_), menu_bar_, 0);
    gtk_widget_show_all(menu_bar_);
    return {};
  }

  void on_menu_event(MenuEventHandler handler) override {
    if (on_main_thread()) {
      menu_handler_ = std::move(handler);
      return;
    }
    post_while_running(core_, [this, handler = std::move(handler)]() mutable { menu_handler_ = std::move(handler); });
  }

  void on_page_ended(PageEndedHandler handler) override {
    if (on_main_thread()) {
      core_->page_ended = std::move(handler);
      return;
    }
    post_while_running(core_, [core = core_, handler = std::move(handler)]() mutable {
      core->page_ended = std::move(handler);
    });
  }

  void on_shutdown(ShutdownHandler handler) override {
    if (on_main_thread()) {
      shutdown_handlers_.push_back(std::move(handler));
      return;
    }
    post_while_running(core_, [this, handler = std::move(handler)]() mutable {
      shutdown_handlers_.push_back(std::move(handler));
    });
  }

  // The window and its pages have gone; the runtime still runs.
  void run_shutdown_handlers() {
    for (auto& handler : std::exchange(shutdown_handlers_, {})) {
      try {
        if (handler) handler();
      } catch (const std::exception& e) {
        log_error(std::string("shutdown: ") + e.what());
      }
    }
  }

  // ---- ShellActions ---------------------------------------------------------

  void open_url(std::string url, Responder responder) override {
    if (opener_record_) {
      std::ofstream record(*opener_record_, std::ios::app);
      record << url << '\n';
      record.flush();
      if (!record) {
        responder.reject("could not record " + url + " in " + *opener_record_);
      } else {
        responder.resolve(nullptr);
      }
      return;
    }
    struct Launch {
      std::string url;
      Responder responder;
    };
    GAppLaunchContext* launch_context = nullptr;
    if (GdkDisplay* display = gdk_display_get_default(); display != nullptr) {
      launch_context = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
    } else {
      launch_context = g_app_launch_context_new();
    }
    withhold_from_launched(launch_context, withheld_from_launched_);
    auto* launch = new Launch{url, std::move(responder)};
    g_app_info_launch_default_for_uri_async(
        url.c_str(), launch_context, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
          GError* error = nullptr;
          if (g_app_info_launch_default_for_uri_finish(result, &error)) {
            launch->responder.resolve(nullptr);
          } else {
            launch->responder.reject("could not open " + launch->url + ": " + error->message);
            g_error_free(error);
          }
        },
        launch);
    g_object_unref(launch_context);
  }

  void exit(int code) override { quit(code); }

  // The Secret Service answers over D-Bus, so the store runs on the blocking pool.
  void credentials(std::string command, Json args, Responder responder) override {
    runtime_.spawn(run_credentials(runtime_, std::move(command), std::move(args), std::move(responder)));
  }

  static asio::awaitable<void> run_credentials(runtime::Runtime& runtime, std::string command, Json args,
                                               Responder responder) {
    auto job = [command = std::move(command), args = std::move(args)]() {
      return page_credential_call(credential_store(), command, args);
    };
    responder.answer(co_await runtime.spawn_blocking(std::move(job)));
  }

  void restart() override {
    restart_ = true;
    quit(0);
  }

  Status answer_close(std::string_view answer) override {
    auto action = close_gate_.answer(answer);
    if (!action) return fail(action.error());
    apply_close(*action);
    return {};
  }

  SelfUpdater* updater() override {
    if (!updater_ && updater_factory_) updater_ = std::exchange(updater_factory_, nullptr)(*this, context_);
    return updater_.get();
  }

  // Held back until the pointer moves: by then the web view has looked at what is
  // under the pointer and sets its tooltip (or none) itself.
  void hide_tooltip() override {
    if (view_ == nullptr) return;
    tooltip_held_ = true;
    gtk_widget_trigger_tooltip_query(GTK_WIDGET(view_));
  }

  // ---- life cycle -------------------------------------------------------------

  // The window and its web view, not shown and with no page yet: the setup hook
  // may install the menu before anything is visible.
  void create_main_window() {
    web_context_ = webkit_web_context_new();
    // One page served from memory, never navigated back and forth: the page
    // and memory caches of a browser would only hold copies of what is here.
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    if (automation_) {
      webkit_web_context_set_automation_allowed(web_context_, TRUE);
      g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    register_page_scheme(web_context_, &serving_);

    // Every window of the application (the About dialog too) carries the icon.
    if (GList* icons = load_icon_pixbufs(context_.icons); icons != nullptr) {
      gtk_window_set_default_icon_list(icons);
      about_logo_ = about_logo(icons);
      free_icon_pixbufs(icons);
    }

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), context_.window.title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(window_), context_.window.resizable);
    accel_group_ = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window_), accel_group_);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_window_destroy), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_window_delete), this);

    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);

    view_ = create_bridged_view(
        web_context_, automation_,
        [this](PageMessage message, PageId page, Responder responder) {
          handle_message(std::move(message), page, std::move(responder));
        },
        [core = core_](PageId page) {
          if (core->page_ended) core->page_ended(page);
        });
    gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
    core_->views.push_back(view_);
    g_signal_connect(view_, "destroy", G_CALLBACK(on_view_destroy), this);
    g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "query-tooltip", G_CALLBACK(on_query_tooltip), this);
    g_signal_connect(view_, "event", G_CALLBACK(on_view_event), this);
  }

  // Sizes the window so the page itself gets the configured inner size (the menu
  // bar sits above it), then loads the page and shows the window.
  void present_main_window() {
    const WindowConfig& config = context_.window;
    int menu_height = 0;
    if (menu_bar_ != nullptr) gtk_widget_get_preferred_height(menu_bar_, nullptr, &menu_height);
    if (config.width > 0 && config.height > 0) {
      gtk_window_set_default_size(GTK_WINDOW(window_), config.width, config.height + menu_height);
    }
    if (config.min_width > 0 || config.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = config.min_width;
      hints.min_height = config.min_height + menu_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    webkit_web_view_load_uri(view_, main_page_uri().c_str());
    gtk_widget_show_all(window_);
  }

  std::string main_page_uri() const {
    return page_uri(context_.window.page.empty() ? "index.html" : context_.window.page);
  }

  // Everything that can reach GTK stops here; then the window goes.
  void stop_and_close() {
    cancel_close_limit();
    core_->running = false;
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

  int exit_code() const { return exit_code_; }
  bool restart_requested() const { return restart_; }
  // After an update the running program is the replaced one: the restart starts the new.
  std::optional<std::filesystem::path> restart_program() const {
    return updater_ ? updater_->restart_program() : std::nullopt;
  }
  void set_updater_factory(SelfUpdaterFactory factory) { updater_factory_ = std::move(factory); }

 private:
  void handle_message(PageMessage message, PageId page, Responder responder) {
    if (auto* invoke = std::get_if<InvokeMessage>(&message)) {
      const std::string name = invoke->name;
      bool handled = false;
      if (commands_) {
        handled = commands_(*this, CommandCall{std::move(invoke->name), std::move(invoke->args), page}, responder);
      }
      if (!handled) responder.reject(command_not_found(name));
      return;
    }
    run_shell_command(context_, *this, std::move(std::get<ShellMessage>(message)), std::move(responder));
  }

  // After the answers already queued have gone out.
  void quit(int code) {
    exit_code_ = code;
    post_while_running(core_, quit_main_loop);
  }

  void on_menu_item(const std::string& id) {
    if (!menu_handler_) return;
    try {
      menu_handler_(*handle_, id);
    } catch (const std::exception& e) {
      log_error("menu item " + id + ": " + e.what());
    }
  }

  void on_predefined(PredefinedAction action) {
    const char* editing = nullptr;
    switch (action) {
      case PredefinedAction::about: {
        const std::string title = "About " + context_.product_name;
        gtk_show_about_dialog(window_ != nullptr ? GTK_WINDOW(window_) : nullptr,  //
                              "program-name", context_.product_name.c_str(),      //
                              "version", context_.version.c_str(),                //
                              "title", title.c_str(),                             //
                              "logo", about_logo_,                                //
                              nullptr);
        return;
      }
      case PredefinedAction::quit: request_close(); return;
      case PredefinedAction::undo: editing = WEBKIT_EDITING_COMMAND_UNDO; break;
      case PredefinedAction::redo: editing = WEBKIT_EDITING_COMMAND_REDO; break;
      case PredefinedAction::cut: editing = WEBKIT_EDITING_COMMAND_CUT; break;
      case PredefinedAction::copy: editing = WEBKIT_EDITING_COMMAND_COPY; break;
      case PredefinedAction::paste: editing = WEBKIT_EDITING_COMMAND_PASTE; break;
      case PredefinedAction::select_all: editing = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
    }
    if (view_ != nullptr && editing != nullptr) webkit_web_view_execute_editing_command(view_, editing);
  }

  // ---- closing ---------------------------------------------------------------

  // The close button and the menu's Quit: the page may hold unsaved edits, so it
  // is asked first; it answers at once, or the window closes after the limit.
  void request_close() {
    apply_close(close_gate_.request(page_alive_ && view_ != nullptr));
  }

  void apply_close(CloseGate::Action action) {
    switch (action) {
      case CloseGate::Action::close:
        cancel_close_limit();
        quit(0);
        return;
      case CloseGate::Action::ask_page: {
        cancel_close_limit();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(close_answer_limit_).count();
        close_limit_ = g_timeout_add(static_cast<guint>(ms), on_close_limit, this);
        if (auto sent = handle_->emit(kCloseRequestedEvent, Json::object()); !sent) {
          log_error("could not ask the page about closing: " + sent.error());
          apply_close(close_gate_.page_gone());
        }
        return;
      }
      case CloseGate::Action::wait:
      case CloseGate::Action::keep_open:
        cancel_close_limit();
        return;
      case CloseGate::Action::ignore: return;
    }
  }

  void cancel_close_limit() {
    if (close_limit_ != 0) g_source_remove(close_limit_);
    close_limit_ = 0;
  }

  static gboolean on_close_limit(gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    self->close_limit_ = 0;
    log_error("the page did not answer the close request in time; closing");
    self->apply_close(self->close_gate_.limit_passed());
    return G_SOURCE_REMOVE;
  }

  // Held while the page is asked; the window then goes through quit.
  static gboolean on_window_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkShell*>(data)->request_close();
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<GtkShell*>(data)->page_alive_ = true;
  }

  static void on_window_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    self->window_ = nullptr;
    self->box_ = nullptr;
    self->menu_bar_ = nullptr;
    quit_main_loop();
  }

  static void on_view_destroy(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    std::erase(self->core_->views, WEBKIT_WEB_VIEW(widget));
    if (self->view_ == WEBKIT_WEB_VIEW(widget)) self->view_ = nullptr;
  }

  // Runs before the web view's own answer; stopping the emission there leaves GTK
  // with no tooltip to show, so it takes down the one it shows.
  static gboolean on_query_tooltip(GtkWidget* widget, gint, gint, gboolean, GtkTooltip*, gpointer data) {
    if (!static_cast<GtkShell*>(data)->tooltip_held_) return FALSE;
    g_signal_stop_emission_by_name(widget, "query-tooltip");
    return FALSE;
  }

  // A pointer that moves, comes in or goes out: the web view looks again.
  static gboolean on_view_event(GtkWidget*, GdkEvent* event, gpointer data) {
    const GdkEventType type = gdk_event_get_event_type(event);
    if (type == GDK_MOTION_NOTIFY || type == GDK_ENTER_NOTIFY || type == GDK_LEAVE_NOTIFY) {
      static_cast<GtkShell*>(data)->tooltip_held_ = false;
    }
    return FALSE;
  }

  // window.close() in the page, or the automation session closing its browsing
  // context: the window goes with its view.
  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (self->window_ != nullptr) gtk_widget_destroy(self->window_);
  }

  // A dead web process leaves a view that shows its last frame and answers
  // nothing: load the page again, or, when it died a moment ago already, a page
  // that says so. Answers still
  // owed to the dead page are dropped (the reload starts a new page generation).
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !self->core_->running) return;
    // A page that was asked about closing can no longer answer; a new one is
    // asked again only when it has loaded.
    self->page_alive_ = false;
    if (self->close_gate_.pending()) {
      self->apply_close(self->close_gate_.page_gone());
      return;
    }
    const bool out_of_memory = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT;
    const std::string how = out_of_memory ? "ran out of memory" : "ended unexpectedly";
    if (self->recovery_.on_process_ended(PageRecovery::Clock::now()) == PageRecovery::Action::reload) {
      log_error("the page's web process " + how + "; reloading the page");
      webkit_web_view_load_uri(view, self->main_page_uri().c_str());
      return;
    }
    log_error("the page's web process " + how + " again soon after; showing the error page");
    const std::string html = crash_page_html(self->context_.product_name, self->main_page_uri(), out_of_memory);
    webkit_web_view_load_html(view, html.c_str(), nullptr);
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->context_.product_name.c_str());
    const auto [major, minor, micro] = version_parts(self->context_.version);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    if (self->automation_session_ != nullptr) {
      g_signal_handlers_disconnect_by_data(self->automation_session_, self);
      g_object_remove_weak_pointer(G_OBJECT(self->automation_session_),
                                   reinterpret_cast<gpointer*>(&self->automation_session_));
    }
    self->automation_session_ = session;
    g_object_add_weak_pointer(G_OBJECT(session), reinterpret_cast<gpointer*>(&self->automation_session_));
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
  }

  // The session drives the main view, built for it; further browsing contexts
  // (new windows or tabs) are not offered.
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (self->automation_view_given_ || self->view_ == nullptr) return nullptr;
    self->automation_view_given_ = true;
    return self->view_;
  }

  AppContext context_;
  CommandHandler commands_;
  runtime::Runtime& runtime_;
  const bool automation_;
  std::optional<std::string> opener_record_;
  std::vector<std::string> withheld_from_launched_;

  std::shared_ptr<ShellCore> core_;
  AppHandlePtr handle_;
  ManagedState state_;
  PageServing serving_;

  WebKitWebContext* web_context_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool tooltip_held_ = false;
  GtkAccelGroup* accel_group_ = nullptr;
  GdkPixbuf* about_logo_ = nullptr;
  std::shared_ptr<MenuCallbacks> menu_callbacks_;
  MenuEventHandler menu_handler_;
  bool automation_view_given_ = false;
  PageRecovery recovery_;
  WebKitAutomationSession* automation_session_ = nullptr;  // weak

  CloseGate close_gate_;
  std::chrono::steady_clock::duration close_answer_limit_ = CloseGate::kDefaultAnswerLimit;
  guint close_limit_ = 0;
  bool page_alive_ = false;

  int exit_code_ = 0;
  bool restart_ = false;
  SelfUpdaterFactory updater_factory_;
  std::shared_ptr<SelfUpdater> updater_;
  std::vector<ShutdownHandler> shutdown_handlers_;  // main thread only
};

// Replaces the process with a fresh copy of itself (or of `program`, the copy
// an update installed); returns only on failure.
void restart_process(const std::optional<std::filesystem::path>& program) {
  const std::vector<std::string> args = own_arguments();
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(program ? program->c_str() : "/proc/self/exe", argv.data());
  log_error(std::string("could not restart: ") + std::strerror(errno));
}

}  // namespace

GtkShellOptions shell_options_from_args(int argc, const char* const* argv) {
  GtkShellOptions options;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == "--automation") options.automation = true;
  }
  return options;
}

std::expected<int, RunFailure> run_gtk(Builder builder, AppContext context, GtkShellOptions options) {
  // WebKit opens a remote-inspector port whenever this is set; only an automation
  // run (the driver sets it) may keep it.
  if (!options.automation) g_unsetenv("WEBKIT_INSPECTOR_SERVER");
  if (g_get_prgname() == nullptr && !context.identifier.empty()) g_set_prgname(context.identifier.c_str());
  if (!context.product_name.empty()) g_set_application_name(context.product_name.c_str());

  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(RunFailure{RunFailure::Stage::display, "cannot open a display"});
  }
  mark_main_thread();

  runtime::Runtime runtime;
  runtime.start();
  auto shell = std::make_unique<GtkShell>(std::move(context), std::move(builder.commands), runtime,
                                          std::move(options));
  shell->set_updater_factory(std::move(builder.updater));
  shell->create_main_window();

  // Teardown order: nothing new reaches GTK, the window goes (its pages end), the
  // shutdown handlers run while the runtime still does, the runtime's tasks end
  // (their unanswered calls are released on this thread), then the shell and
  // its managed state.
  const auto shut_down = [&] {
    shell->stop_and_close();
    drain_main_context();
    shell->run_shutdown_handlers();
    runtime.stop();
    drain_main_context();
    shell.reset();
    drain_main_context();
  };

  Status setup{};
  if (builder.setup) {
    try {
      setup = builder.setup(*shell);
    } catch (const std::exception& e) {
      setup = fail(e.what());
    }
  }
  if (!setup) {
    shut_down();
    return std::unexpected(RunFailure{RunFailure::Stage::setup, setup.error()});
  }

  shell->present_main_window();
  gtk_main();

  const int code = shell->exit_code();
  const bool restart = shell->restart_requested();
  const auto program = shell->restart_program();
  shut_down();
  if (restart) {
    restart_process(program);
    return 1;
  }
  return code;
}

}  // namespace zelvo::platform::shell
