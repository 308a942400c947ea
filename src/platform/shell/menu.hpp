#pragma once

// Menu data without a toolkit: the default application menu, the predefined
// entries, lookup and validation, accelerator texts. gtk_menu.hpp turns it into
// widgets.

#include <optional>
#include <string>
#include <string_view>

#include "platform/common/result.hpp"
#include "platform/shell/shell.hpp"

namespace zelvo::platform::shell {

// The ids of predefined entries (MenuItem::Kind::predefined). They act by
// themselves and are never reported to the menu-event handler.
namespace predefined {
inline constexpr std::string_view about = "about";
inline constexpr std::string_view quit = "quit";
inline constexpr std::string_view undo = "undo";
inline constexpr std::string_view redo = "redo";
inline constexpr std::string_view cut = "cut";
inline constexpr std::string_view copy = "copy";
inline constexpr std::string_view paste = "paste";
inline constexpr std::string_view select_all = "select_all";
}  // namespace predefined

enum class PredefinedAction { about, quit, undo, redo, cut, copy, paste, select_all };

std::optional<PredefinedAction> predefined_action(std::string_view id);

// True for the editing actions, which act on the web view. Their accelerators are
// only shown: the web view handles those keys itself, so the page still sees them.
bool is_edit_action(PredefinedAction action);

// A predefined entry with its usual text and accelerator.
MenuItem predefined_item(PredefinedAction action, std::string_view product_name);

// The platform's default menu: the application menu (About, separator, Quit)
// titled with the product name, then Edit (Undo, Redo, separator, Cut, Copy,
// Paste, separator, Select All).
Menu default_menu_for(std::string_view product_name);

// The first entry with `id` anywhere in the tree (submenus included).
const MenuItem* find_menu_item(const Menu& menu, std::string_view id);

// Refuses a menu the shell cannot build: an item or submenu without text, a plain
// item without id, two plain items with one id, an unknown predefined id, an
// accelerator it cannot read.
Status validate_menu(const Menu& menu);

// The GTK accelerator text of "CmdOrCtrl+Shift+Z"-style accelerators
// ("<Control><Shift>z"). Modifiers: CmdOrCtrl, CommandOrControl, Ctrl, Control,
// Shift, Alt, Option, Super, Cmd, Command, Meta; then one key: a letter or digit,
// F1–F24, or a named key (Enter, Escape, Space, Tab, Backspace, Delete, Insert,
// Home, End, PageUp, PageDown, Up, Down, Left, Right, Plus, Minus, Comma, Period).
Result<std::string> gtk_accelerator(std::string_view accelerator);

}  // namespace zelvo::platform::shell
