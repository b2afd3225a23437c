/*
 * Builds the GTK side of the standard menu. It makes an action group whose about, hide and quit
 * actions receive the NativeApp as user data, a menu model of four sections, and an accel group
 * binding each key in kAccelerators on a window. Menu items and accelerators read the same table,
 * so the key shown beside an item is the key bound to it. A pressed accelerator finds the action
 * group by the prefix before the dot on the window and activates the action only when it is
 * enabled.
 */
#include "platform/gtk/app_menu.h"

#include <string>
#include <string_view>

#include "platform/gtk/c_callback.h"

namespace tessaline::platform::gtk {
namespace {

NativeApp& app_of(gpointer data) { return *static_cast<NativeApp*>(data); }

void show_about(GSimpleAction*, GVariant*, gpointer data) {
  NativeApp& app = app_of(data);
  GtkWindow* parent = nullptr;
  // The About dialog is parented to the first visible window; with none visible, parent stays
  // null.
  for (const auto& window : app.windows()) {
    if (window->widget() != nullptr && gtk_widget_get_visible(window->widget())) {
      parent = GTK_WINDOW(window->widget());
      break;
    }
  }
  gtk_show_about_dialog(parent, "program-name", app.info().name.c_str(), "version", app.info().version.c_str(),
                        nullptr);
}

void hide_windows(GSimpleAction*, GVariant*, gpointer data) {
  // The result of each hide is discarded; one window failing to hide does not stop the rest.
  for (const auto& window : app_of(data).windows()) (void)window->hide();
}

// Ends the loop with status 0.
void quit(GSimpleAction*, GVariant*, gpointer data) { app_of(data).quit(0, false); }

// Through the guard (c_callback.h), like every callback from the toolkit.
const GActionEntry kAppActions[] = {
    {"about", c_callback<&show_about>},
    {"hide", c_callback<&hide_windows>},
    {"quit", c_callback<&quit>},
};

struct Accelerator {
  const char* action;  // "app.quit": the prefix names the action group inserted on the window
  const char* keys;
};
const Accelerator kAccelerators[] = {
    {"app.quit", "<Primary>q"},
    {"win.close", "<Primary>w"},
    {"win.undo", "<Primary>z"},
    {"win.redo", "<Primary><Shift>z"},
    {"win.cut", "<Primary>x"},
    {"win.copy", "<Primary>c"},
    {"win.paste", "<Primary>v"},
    {"win.select-all", "<Primary>a"},
    {"win.fullscreen", "F11"},
};

const char* keys_of(const char* action) {
  for (const Accelerator& accelerator : kAccelerators) {
    if (std::string_view(accelerator.action) == action) return accelerator.keys;
  }
  return nullptr;
}

void append(GMenu* section, const char* label, const char* action) {
  GObjectPtr<GMenuItem> item = adopt(g_menu_item_new(label, action));
  // Only actions listed in kAccelerators get an "accel" attribute; others show no key.
  if (const char* keys = keys_of(action)) g_menu_item_set_attribute(item.get(), "accel", "s", keys);
  g_menu_append_item(section, item.get());
}

// An accelerator's closure: activates the action it was made for, found through the window.
gboolean on_accelerator(GtkAccelGroup*, GObject* acceleratable, guint, GdkModifierType, gpointer data) {
  const std::string_view action(static_cast<const char*>(data));
  const auto dot = action.find('.');
  // "win.copy" gives the group "win" and the action "copy"; the group is looked up on the window
  // that received the key.
  GActionGroup* group = gtk_widget_get_action_group(GTK_WIDGET(acceleratable), std::string(action.substr(0, dot)).c_str());
  const std::string name(action.substr(dot + 1));
  // Returning FALSE reports the key as unhandled when the group is absent or the action is
  // disabled.
  if (group == nullptr || !g_action_group_get_action_enabled(group, name.c_str())) return FALSE;
  g_action_group_activate_action(group, name.c_str(), nullptr);
  return TRUE;
}

}  // namespace

GObjectPtr<GSimpleActionGroup> make_app_actions(NativeApp* app) {
  GObjectPtr<GSimpleActionGroup> actions = adopt(g_simple_action_group_new());
  g_action_map_add_action_entries(G_ACTION_MAP(actions.get()), kAppActions, G_N_ELEMENTS(kAppActions), app);
  return actions;
}

void add_accelerators(GtkWindow* window) {
  GObjectPtr<GtkAccelGroup> group = adopt(gtk_accel_group_new());
  for (const Accelerator& accelerator : kAccelerators) {
    guint key = 0;
    GdkModifierType modifiers{};
    gtk_accelerator_parse(accelerator.keys, &key, &modifiers);
    // The action's name lives in the table for the whole run: the closure borrows it.
    GClosure* closure =
        g_cclosure_new(G_CALLBACK(c_callback<&on_accelerator>), const_cast<char*>(accelerator.action), nullptr);
    // Every entry, "app.*" and "win.*" alike, is bound in one group per window.
    gtk_accel_group_connect(group.get(), key, modifiers, GTK_ACCEL_VISIBLE, closure);  // takes the closure
  }
  gtk_window_add_accel_group(window, group.get());  // the window keeps its own reference
}

void remove_app_actions(GSimpleActionGroup* actions) {
  // Removes the actions by name, so the group no longer holds actions that reach the app.
  for (const GActionEntry& entry : kAppActions) g_action_map_remove_action(G_ACTION_MAP(actions), entry.name);
}

GObjectPtr<GMenuModel> make_app_menu(const std::string& product_name) {
  GObjectPtr<GMenu> menu = adopt(g_menu_new());
  // Each call appends one unlabelled section, in call order, so the menu shows the four sections
  // top to bottom as written.
  auto add_section = [&menu](std::initializer_list<std::pair<std::string, const char*>> items) {
    GObjectPtr<GMenu> section = adopt(g_menu_new());
    for (const auto& [label, action] : items) append(section.get(), label.c_str(), action);
    g_menu_append_section(menu.get(), nullptr, G_MENU_MODEL(section.get()));
  };
  add_section({{"Undo", "win.undo"}, {"Redo", "win.redo"}});
  add_section({{"Cut", "win.cut"}, {"Copy", "win.copy"}, {"Paste", "win.paste"}, {"Select All", "win.select-all"}});
  add_section({{"Enter/Leave Full Screen", "win.fullscreen"}, {"Close Window", "win.close"}});
  add_section({{"About " + product_name, "app.about"}, {"Hide " + product_name, "app.hide"}, {"Quit", "app.quit"}});
  // release moves the menu's reference out of `menu`, and the returned pointer holds it as a
  // GMenuModel.
  return adopt(G_MENU_MODEL(menu.release()));
}

}  // namespace tessaline::platform::gtk
