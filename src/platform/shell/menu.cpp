/*
 * Builds the default menu, checks menus and translates accelerators into GTK's notation. A single
 * table supplies the id, text and shortcut of the predefined items, both when they are built and
 * when an id is mapped back to its action. Validation and lookup walk the item tree recursively,
 * and validation runs each accelerator through the same parser that produces the GTK string, so a
 * menu that passes has only shortcuts that parser can translate.
 */
#include "platform/shell/menu.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <utility>

namespace zelvo::platform::shell {

namespace {

struct PredefinedInfo {
  PredefinedAction action;
  std::string_view id;
  std::string_view text;  // "About" is followed by the product name
  std::string_view accelerator;
};

// An empty accelerator here means the item has none; predefined_item then leaves the optional
// unset.
constexpr std::array<PredefinedInfo, 8> kPredefined{{
    {PredefinedAction::about, predefined::about, "About", ""},
    {PredefinedAction::quit, predefined::quit, "Quit", "CmdOrCtrl+Q"},
    {PredefinedAction::undo, predefined::undo, "Undo", "CmdOrCtrl+Z"},
    {PredefinedAction::redo, predefined::redo, "Redo", "CmdOrCtrl+Shift+Z"},
    {PredefinedAction::cut, predefined::cut, "Cut", "CmdOrCtrl+X"},
    {PredefinedAction::copy, predefined::copy, "Copy", "CmdOrCtrl+C"},
    {PredefinedAction::paste, predefined::paste, "Paste", "CmdOrCtrl+V"},
    {PredefinedAction::select_all, predefined::select_all, "Select All", "CmdOrCtrl+A"},
}};

// The search result is dereferenced unchecked, so an action passed here must have a row in
// kPredefined; a new action needs its row first.
const PredefinedInfo& info_of(PredefinedAction action) {
  return *std::ranges::find(kPredefined, action, &PredefinedInfo::action);
}

MenuItem separator() {
  MenuItem item;
  item.kind = MenuItem::Kind::separator;
  return item;
}

MenuItem submenu(std::string id, std::string text, std::vector<MenuItem> children) {
  MenuItem item;
  item.kind = MenuItem::Kind::submenu;
  item.id = std::move(id);
  item.text = std::move(text);
  item.children = std::move(children);
  return item;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative char values,
  // which bytes outside ASCII can be.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Stops at the first error, depth first. The set is shared by reference through the recursion, so
// two plain items clash even when they sit in different submenus. Only plain items enter it: ids
// of submenus and predefined items are not compared.
Status validate_items(const std::vector<MenuItem>& items, std::set<std::string>& ids) {
  for (const auto& item : items) {
    switch (item.kind) {
      case MenuItem::Kind::separator:
        break;
      case MenuItem::Kind::predefined:
        if (!predefined_action(item.id)) return fail("unknown predefined menu item \"" + item.id + "\"");
        break;
      case MenuItem::Kind::submenu:
        if (item.text.empty()) return fail("a submenu has no text");
        if (auto inner = validate_items(item.children, ids); !inner) return inner;
        break;
      case MenuItem::Kind::item:
        if (item.text.empty()) return fail("menu item \"" + item.id + "\" has no text");
        if (item.id.empty()) return fail("menu item \"" + item.text + "\" has no id");
        if (!ids.insert(item.id).second) return fail("two menu items have the id \"" + item.id + "\"");
        break;
    }
    // Runs for every kind, after the kind's own checks. An accelerator that is present but empty
    // is refused, since the parser needs a key.
    if (item.accelerator) {
      if (auto accel = gtk_accelerator(*item.accelerator); !accel) return fail(accel.error());
    }
  }
  return {};
}

// Depth first, an item before its children, so the first match in menu order wins. The pointer
// refers into the given vector and is valid only while that menu stays unchanged.
const MenuItem* find_in(const std::vector<MenuItem>& items, std::string_view id) {
  for (const auto& item : items) {
    if (item.kind != MenuItem::Kind::separator && item.id == id) return &item;
    if (const MenuItem* inner = find_in(item.children, id)) return inner;
  }
  return nullptr;
}

// Maps a key name of several characters, in any letter case, to GTK's spelling: "PageUp" gives
// "Page_Up". Names it does not know give nullopt, which the caller turns into an error.
std::optional<std::string> named_key(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kNames{{
      {"enter", "Return"},       {"return", "Return"},      {"escape", "Escape"}, {"esc", "Escape"},
      {"space", "space"},        {"tab", "Tab"},            {"backspace", "BackSpace"},
      {"delete", "Delete"},      {"insert", "Insert"},      {"home", "Home"},     {"end", "End"},
      {"pageup", "Page_Up"},     {"pagedown", "Page_Down"}, {"up", "Up"},         {"down", "Down"},
      {"left", "Left"},          {"right", "Right"},        {"plus", "plus"},     {"minus", "minus"},
  }};
  const std::string name = lower(key);
  for (const auto& [from, to] : kNames) {
    if (name == from) return std::string(to);
  }
  if (name == "comma") return "comma";
  if (name == "period") return "period";
  // The length limit leaves one or two digits, so stoi can neither throw nor overflow. "f5" gives
  // "F5" and "F24" stays, while "f0" and "f25" fall through to nullopt.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' &&
      std::ranges::all_of(name.substr(1), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    const int n = std::stoi(name.substr(1));
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
  }
  return std::nullopt;
}

}  // namespace

std::optional<PredefinedAction> predefined_action(std::string_view id) {
  auto it = std::ranges::find(kPredefined, id, &PredefinedInfo::id);
  if (it == kPredefined.end()) return std::nullopt;
  return it->action;
}

// Defined by exclusion: an action added later counts as an edit action unless it is named here.
bool is_edit_action(PredefinedAction action) {
  return action != PredefinedAction::about && action != PredefinedAction::quit;
}

MenuItem predefined_item(PredefinedAction action, std::string_view product_name) {
  const auto& info = info_of(action);
  MenuItem item;
  item.kind = MenuItem::Kind::predefined;
  item.id = std::string(info.id);
  item.text = std::string(info.text);
  if (action == PredefinedAction::about) item.text.append(" ").append(product_name);
  // Left unset rather than set to an empty string, because validate_items would hand an empty
  // string to gtk_accelerator, which refuses it.
  if (!info.accelerator.empty()) item.accelerator = std::string(info.accelerator);
  return item;
}

Menu default_menu_for(std::string_view product_name) {
  const std::string name(product_name);
  const auto item = [&](PredefinedAction action) { return predefined_item(action, name); };
  MenuItem app_menu = submenu("app", name, {item(PredefinedAction::about), separator(), item(PredefinedAction::quit)});
  MenuItem edit = submenu("edit", "Edit",
                          {item(PredefinedAction::undo), item(PredefinedAction::redo), separator(),
                           item(PredefinedAction::cut), item(PredefinedAction::copy), item(PredefinedAction::paste),
                           separator(), item(PredefinedAction::select_all)});
  return {std::move(app_menu), std::move(edit)};
}

const MenuItem* find_menu_item(const Menu& menu, std::string_view id) {
  if (id.empty()) return nullptr;  // separators and untitled submenus carry no id
  return find_in(menu, id);
}

Status validate_menu(const Menu& menu) {
  std::set<std::string> ids;
  return validate_items(menu, ids);
}

// Peels modifiers off the front until no separating '+' is left, then reads the remainder as the
// key. "CmdOrCtrl+Shift+Z" collects "<Control>" and "<Shift>", leaves "Z" and returns
// "<Control><Shift>z". Modifiers keep the order in which they were written.
Result<std::string> gtk_accelerator(std::string_view accelerator) {
  const auto refuse = [&] { return fail("cannot read the accelerator \"" + std::string(accelerator) + "\""); };
  std::string modifiers;
  std::string_view rest = accelerator;
  while (true) {
    // Searching from index 1 also makes "Ctrl++" work: the first round removes "Ctrl+", the
    // remaining "+" has no separator after it, and the result is "<Control>plus".
    const auto plus = rest.find('+', 1);  // a leading '+' would be the key itself
    if (plus == std::string_view::npos) break;
    const std::string token = lower(rest.substr(0, plus));
    if (token == "cmdorctrl" || token == "commandorcontrol" || token == "ctrl" || token == "control") {
      modifiers += "<Control>";
    } else if (token == "shift") {
      modifiers += "<Shift>";
    } else if (token == "alt" || token == "option") {
      modifiers += "<Alt>";
    } else if (token == "super" || token == "cmd" || token == "command" || token == "meta") {
      modifiers += "<Super>";
    } else {
      return refuse();
    }
    rest.remove_prefix(plus + 1);
  }
  // Reached for an empty accelerator and for one that ends after a modifier, such as "Ctrl+".
  if (rest.empty()) return refuse();
  if (rest.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(rest[0]);
    // Letters are lowered, so "Z" and "z" give the same result; Shift counts only when it is
    // written as a modifier.
    if (std::isalnum(c)) return modifiers + static_cast<char>(std::tolower(c));
    if (c == '+') return modifiers + "plus";
    if (c == '-') return modifiers + "minus";
    if (c == ',') return modifiers + "comma";
    if (c == '.') return modifiers + "period";
    return refuse();
  }
  if (auto key = named_key(rest)) return modifiers + *key;
  return refuse();
}

}  // namespace zelvo::platform::shell
