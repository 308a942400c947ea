#include "lib/app_context.hpp"

#include <initializer_list>
#include <span>

#include "lib/settings.hpp"
#include "platform/assets/assets.hpp"

namespace zelvo::lib {

// Generated from resources/icons by the embedding tool (CMakeLists.txt).
std::span<const platform::assets::EmbeddedAsset> embedded_icons();

namespace {

// The icon set, smallest first.
constexpr std::string_view kIconFiles[] = {"/32x32.png", "/128x128.png", "/128x128@2x.png"};

// Public half of the update-signing key, as the base64 of the two-line key
// text (comment line naming the key id, then "Ed" + key id + public key); a
// build setting (ZELVO_UPDATE_PUBLIC_KEY). The private half is kept by whoever
// signs releases, never in this repository.
constexpr std::string_view kUpdatePublicKey = ZELVO_UPDATE_PUBLIC_KEY;

// The page may run scripts and styles of the application's own origin only;
// images and media may also come from data: and blob: URLs the page makes. It
// connects to its own origin and to the sign-in service (the token exchange and
// refresh), nothing wider.
std::string content_security_policy(std::string_view sign_in_origin) {
  std::string policy =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
      "media-src 'self' data: blob:; font-src 'self' data:; connect-src 'self' ";
  policy.append(sign_in_origin);
  policy.append("; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  return policy;
}

void allow(std::vector<std::string>& out, std::string_view module, std::initializer_list<std::string_view> commands) {
  for (auto command : commands) {
    out.push_back(std::string(module) + ":" + std::string(command));
  }
}

// The default permission sets of the shell's modules and of the opener, process
// and updater plugins: queries, events, menus and paths, but nothing that changes a
// window or web view besides the maximize and developer-tools toggles and taking
// down a tooltip.
std::vector<std::string> allowed_shell_commands() {
  std::vector<std::string> out;
  allow(out, "app",
        {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "shell_version"});
  allow(out, "event", {"emit", "emit_to", "listen", "unlisten"});
  allow(out, "image", {"from_bytes", "from_path", "new", "rgba", "size"});
  allow(out, "menu",
        {"append",
         "create_default",
         "get",
         "insert",
         "is_checked",
         "is_enabled",
         "items",
         "new",
         "popup",
         "prepend",
         "remove",
         "remove_at",
         "set_accelerator",
         "set_as_app_menu",
         "set_as_help_menu_for_nsapp",
         "set_as_window_menu",
         "set_as_windows_menu_for_nsapp",
         "set_checked",
         "set_enabled",
         "set_icon",
         "set_text",
         "text"});
  allow(out, "opener", {"open_url", "reveal_item_in_dir"});
  allow(out, "path",
        {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"});
  allow(out, "process", {"exit", "restart"});
  allow(out, "resources", {"close"});
  allow(out, "tray",
        {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
         "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"});
  allow(out, "updater", {"check", "download", "download_and_install", "install"});
  allow(out, "webview",
        {"get_all_webviews", "hide_tooltip", "internal_toggle_devtools", "webview_position", "webview_size"});
  allow(out, "window",
        {"available_monitors",
         "current_monitor",
         "cursor_position",
         "get_all_windows",
         "inner_position",
         "inner_size",
         "internal_toggle_maximize",
         "is_always_on_top",
         "is_closable",
         "is_decorated",
         "is_enabled",
         "is_focused",
         "is_fullscreen",
         "is_maximizable",
         "is_maximized",
         "is_minimizable",
         "is_minimized",
         "is_resizable",
         "is_visible",
         "monitor_from_point",
         "outer_position",
         "outer_size",
         "primary_monitor",
         "scale_factor",
         "theme",
         "title"});
  return out;
}

}  // namespace

platform::shell::AppContext application_context() {
  platform::shell::AppContext context;
  context.product_name = kProductName;
  context.version = kVersion;
  context.identifier = kIdentifier;
  context.window = {
      .label = "main",
      .title = std::string(kProductName),
      .page = "index.html",
      .width = 1440,
      .height = 920,
      .min_width = 1100,
      .min_height = 720,
      .resizable = true,
  };
  std::string origin = settings::update_origin();
  if (!origin.ends_with('/')) origin += '/';
  context.updater.endpoints = {origin + std::string(kUpdatePathTemplate)};
  context.updater.public_key = kUpdatePublicKey;
  context.permissions.allowed_shell_commands = allowed_shell_commands();
  context.permissions.opener_url_patterns = {"mailto:*", "tel:*", "http://*", "https://*"};
  const auto sign_in = settings::sign_in_origin();
  context.content_security_policy = content_security_policy(sign_in);
  context.page_settings = {{"signInOrigin", sign_in}};
  context.assets = [](std::string_view path) -> Result<platform::shell::ServedFile> {
    auto asset = platform::assets::find_asset(path);
    if (!asset) return fail(asset.error());
    return platform::shell::ServedFile{std::move(asset->body), std::string(asset->content_type)};
  };
  for (const auto name : kIconFiles) {
    // Compiled in, so only a broken build could miss one; the tests check all three.
    if (auto icon = platform::assets::find_asset(embedded_icons(), name)) {
      context.icons.push_back(std::move(icon->body));
    }
  }
  return context;
}

}  // namespace zelvo::lib
