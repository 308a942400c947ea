/*
 * Checks the menu model without building any widgets: the default menu, the search by id, the
 * validation and the translation of accelerators to GTK's notation. Menus are trees of MenuItem
 * values, and small builders here put them together. The default menu also has to pass the same
 * validation as a menu made by hand, and it serves as the base of the search test.
 */
#include "platform/shell/menu.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvo::platform::shell {
namespace {

using Kind = MenuItem::Kind;

// Separators have no id, so "-" stands in for them; that lets one list comparison check both the
// entries and where the groups divide. Only direct children are listed, not those of nested
// submenus.
std::vector<std::string> ids_of(const MenuItem& submenu) {
  std::vector<std::string> ids;
  for (const auto& child : submenu.children) ids.push_back(child.kind == Kind::separator ? "-" : child.id);
  return ids;
}

MenuItem plain(std::string id, std::string text) {
  MenuItem item;
  item.id = std::move(id);
  item.text = std::move(text);
  return item;
}

MenuItem submenu(std::string text, std::vector<MenuItem> children) {
  MenuItem item;
  item.kind = Kind::submenu;
  item.text = std::move(text);
  item.children = std::move(children);
  return item;
}

TEST(DefaultMenu, ApplicationMenuThenEditOfPredefinedEntries) {
  const Menu menu = default_menu_for("Zelvo Control Voduro");
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_EQ(menu[0].kind, Kind::submenu);
  EXPECT_EQ(menu[0].text, "Zelvo Control Voduro");
  EXPECT_EQ(ids_of(menu[0]), (std::vector<std::string>{"about", "-", "quit"}));
  EXPECT_EQ(menu[0].children[0].text, "About Zelvo Control Voduro");
  EXPECT_EQ(menu[1].text, "Edit");
  EXPECT_EQ(ids_of(menu[1]),
            (std::vector<std::string>{"undo", "redo", "-", "cut", "copy", "paste", "-", "select_all"}));
  for (const auto& top : menu) {
    for (const auto& item : top.children) {
      if (item.kind == Kind::separator) continue;
      EXPECT_EQ(item.kind, Kind::predefined) << item.id;
      // A predefined entry is known by its id alone, so an id that predefined_action cannot map
      // would leave the entry without an action.
      EXPECT_TRUE(predefined_action(item.id).has_value()) << item.id;
    }
  }
  EXPECT_TRUE(validate_menu(menu).has_value());
}

TEST(DefaultMenu, OnlyAboutAndQuitActOutsideTheWebView) {
  EXPECT_FALSE(is_edit_action(PredefinedAction::about));
  EXPECT_FALSE(is_edit_action(PredefinedAction::quit));
  EXPECT_TRUE(is_edit_action(PredefinedAction::select_all));
  EXPECT_EQ(predefined_action("select_all"), PredefinedAction::select_all);
  EXPECT_FALSE(predefined_action("check-for-updates").has_value());
}

TEST(FindMenuItem, SearchesNestedSubmenus) {
  Menu menu = default_menu_for("App");
  // "check-for-updates" ends up two submenus below the top level, behind a sibling that does not
  // match, so a search of the first level alone would miss it.
  menu.push_back(
      submenu("Help", {plain("docs", "Documentation"), submenu("More", {plain("check-for-updates", "Check")})}));
  const MenuItem* found = find_menu_item(menu, "check-for-updates");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->text, "Check");
  EXPECT_EQ(find_menu_item(menu, "copy")->kind, Kind::predefined);
  EXPECT_EQ(find_menu_item(menu, "missing"), nullptr);
  EXPECT_EQ(find_menu_item(menu, ""), nullptr);  // separators have no id to find
}

TEST(ValidateMenu, RefusesMenusTheShellCannotBuild) {
  MenuItem bad_predefined;
  bad_predefined.kind = Kind::predefined;
  bad_predefined.id = "minimize";
  MenuItem bad_accelerator = plain("a", "A");
  bad_accelerator.accelerator = "Hyper+A";

  struct Case {
    const char* name;
    Menu menu;
    const char* error;
  };
  // Each row has one fault, so the expected text does not depend on the order of the checks. In
  // the first row "x" occurs directly under "One" and a level deeper under "Two": ids must be
  // unique in the whole tree, not just among siblings. An item without an id is named by its text
  // in the error, and one without a text by its id.
  const Case cases[] = {
      {"duplicate ids across submenus",
       {submenu("One", {plain("x", "X")}), submenu("Two", {submenu("Deep", {plain("x", "Other")})})},
       "two menu items have the id \"x\""},
      {"unknown predefined", {submenu("One", {bad_predefined})}, "unknown predefined menu item \"minimize\""},
      {"item without id", {submenu("One", {plain("", "X")})}, "menu item \"X\" has no id"},
      {"item without text", {submenu("One", {plain("x", "")})}, "menu item \"x\" has no text"},
      {"submenu without text", {submenu("", {})}, "a submenu has no text"},
      {"accelerator", {submenu("One", {bad_accelerator})}, "cannot read the accelerator \"Hyper+A\""},
  };
  for (const auto& c : cases) {
    const auto valid = validate_menu(c.menu);
    // Stops the test here if the menu was accepted, because there would be no error to read on the
    // next line.
    ASSERT_FALSE(valid.has_value()) << c.name;
    EXPECT_EQ(valid.error(), c.error) << c.name;
  }
}

TEST(GtkAccelerator, TranslatesModifiersAndKeys) {
  struct Case {
    const char* accelerator;
    const char* gtk;  // nullptr: refused
  };
  // Modifiers turn into bracketed names in the order given and a letter becomes lower case:
  // "CmdOrCtrl+Shift+Z" gives "<Control><Shift>z". Modifier names are read without regard to case.
  // In "CmdOrCtrl++" the second plus is the key, while "Ctrl+" ends with no key at all and is
  // refused. Named and punctuation keys take GTK's key names, such as "Return" for Enter and
  // "comma" for ",".
  const Case cases[] = {
      {"CmdOrCtrl+Q", "<Control>q"},
      {"CmdOrCtrl+Shift+Z", "<Control><Shift>z"},
      {"commandorcontrol+alt+1", "<Control><Alt>1"},
      {"Super+Space", "<Super>space"},
      {"Alt+F4", "<Alt>F4"},
      {"F12", "F12"},
      {"Shift+Enter", "<Shift>Return"},
      {"CmdOrCtrl+Plus", "<Control>plus"},
      {"CmdOrCtrl++", "<Control>plus"},
      {"CmdOrCtrl+,", "<Control>comma"},
      {"", nullptr},
      {"Ctrl+", nullptr},
      {"Hyper+Q", nullptr},
      {"Ctrl+F25", nullptr},
      {"Ctrl+QQ", nullptr},
      {"Ctrl+#", nullptr},
  };
  for (const auto& c : cases) {
    const auto gtk = gtk_accelerator(c.accelerator);
    if (c.gtk == nullptr) {
      EXPECT_FALSE(gtk.has_value()) << c.accelerator;
    } else {
      ASSERT_TRUE(gtk.has_value()) << c.accelerator << ": " << gtk.error();
      EXPECT_EQ(*gtk, c.gtk) << c.accelerator;
    }
  }
}

}  // namespace
}  // namespace zelvo::platform::shell
