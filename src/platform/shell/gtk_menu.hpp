#pragma once

// Menu data (menu.hpp) into a GtkMenuBar.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/shell/menu.hpp"

namespace zelvo::platform::shell {

struct MenuCallbacks {
  std::function<void(const std::string& id)> item;        // a plain item was clicked
  std::function<void(PredefinedAction action)> predefined;
};

// Builds the widgets for `menu` (validated first). Accelerators of plain items
// and of Quit are bound through `accel_group`; those of the editing actions are
// only shown. The callbacks are shared by every item and live as long as the bar.
Result<GtkWidget*> build_menu_bar(const Menu& menu, std::shared_ptr<MenuCallbacks> callbacks,
                                  GtkAccelGroup* accel_group);

}  // namespace zelvo::platform::shell
