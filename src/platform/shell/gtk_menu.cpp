/*
 * Turns validated menu data into a GTK menu bar, recursing into submenus. Each clickable item gets
 * a heap record with the shared callbacks and its id or predefined action; activating the item
 * reads that record to choose the callback, and the signal connection owns and frees it.
 */
#include "platform/shell/gtk_menu.hpp"

namespace zelvo::platform::shell {

namespace {

struct Activation {
  std::shared_ptr<MenuCallbacks> callbacks;
  std::string id;
  std::optional<PredefinedAction> action;
};

void on_activate(GtkMenuItem*, gpointer data) {
  const auto* activation = static_cast<const Activation*>(data);
  const auto& callbacks = *activation->callbacks;
  if (activation->action) {
    if (callbacks.predefined) callbacks.predefined(*activation->action);
  } else if (callbacks.item) {
    callbacks.item(activation->id);
  }
}

// GLib calls this once the closure is released, as when the item is destroyed; deleting the record
// also drops its share of the callbacks.
void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

void set_accelerator(GtkWidget* widget, const MenuItem& item, bool bind, GtkAccelGroup* accel_group) {
  if (!item.accelerator) return;
  auto text = gtk_accelerator(*item.accelerator);  // validated already
  if (!text) return;
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(text->c_str(), &key, &mods);
  // A zero key means GTK could not parse the text; the item then stays usable without a shortcut.
  if (key == 0) return;
  if (bind) {
    gtk_widget_add_accelerator(widget, "activate", accel_group, key, mods, GTK_ACCEL_VISIBLE);
  } else if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget)); GTK_IS_ACCEL_LABEL(label)) {
    // Draws the shortcut beside the label without registering it, so the menu does not take the
    // key press.
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
  }
}

GtkWidget* build_item(const MenuItem& item, const std::shared_ptr<MenuCallbacks>& callbacks,
                      GtkAccelGroup* accel_group) {
  if (item.kind == MenuItem::Kind::separator) return gtk_separator_menu_item_new();

  GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
  gtk_widget_set_sensitive(widget, item.enabled);

  if (item.kind == MenuItem::Kind::submenu) {
    GtkWidget* submenu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(submenu), accel_group);
    for (const auto& child : item.children) {
      gtk_menu_shell_append(GTK_MENU_SHELL(submenu), build_item(child, callbacks, accel_group));
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
    // Submenus return before a record or accelerator is attached, so opening one calls no
    // callback.
    return widget;
  }

  auto* activation = new Activation{callbacks, item.id, std::nullopt};
  bool bind = true;
  if (item.kind == MenuItem::Kind::predefined) {
    activation->action = predefined_action(item.id);
    bind = !is_edit_action(*activation->action);
  }
  g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), activation, free_activation,
                        GConnectFlags{});
  set_accelerator(widget, item, bind, accel_group);
  return widget;
}

}  // namespace

Result<GtkWidget*> build_menu_bar(const Menu& menu, std::shared_ptr<MenuCallbacks> callbacks,
                                  GtkAccelGroup* accel_group) {
  // Checked before any widget is created, so a rejected menu leaves nothing to free.
  if (auto valid = validate_menu(menu); !valid) return fail(valid.error());
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& item : menu) {
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), build_item(item, callbacks, accel_group));
  }
  return bar;
}

}  // namespace zelvo::platform::shell
