#include "platform/gtk/app_menu.h"

namespace tessaline::platform::gtk {
namespace {

NativeApp& app_of(gpointer data) { return *static_cast<NativeApp*>(data); }

const GActionEntry kAppActions[] = {
    {"about",
     [](GSimpleAction*, GVariant*, gpointer data) {
       NativeApp& app = app_of(data);
       GtkWindow* parent = nullptr;
       for (const auto& window : app.windows()) {
         if (window->widget() != nullptr && gtk_widget_get_visible(window->widget())) {
           parent = GTK_WINDOW(window->widget());
           break;
         }
       }
       gtk_show_about_dialog(parent, "program-name", app.info().name.c_str(), "version", app.info().version.c_str(),
                             nullptr);
     }},
    {"hide",
     [](GSimpleAction*, GVariant*, gpointer data) {
       for (const auto& window : app_of(data).windows()) (void)window->hide();
     }},
    {"quit", [](GSimpleAction*, GVariant*, gpointer data) { app_of(data).quit(0, false); }},
};

struct Accelerator {
  const char* action;
  const char* keys[3];
};
const Accelerator kAccelerators[] = {
    {"app.quit", {"<Primary>q", nullptr}},
    {"win.close", {"<Primary>w", nullptr}},
    {"win.undo", {"<Primary>z", nullptr}},
    {"win.redo", {"<Primary><Shift>z", nullptr}},
    {"win.cut", {"<Primary>x", nullptr}},
    {"win.copy", {"<Primary>c", nullptr}},
    {"win.paste", {"<Primary>v", nullptr}},
    {"win.select-all", {"<Primary>a", nullptr}},
    {"win.fullscreen", {"F11", nullptr}},
};

void append(GMenu* section, const char* label, const char* action) { g_menu_append(section, label, action); }

}  // namespace

void install_app_actions(GtkApplication* application, NativeApp* app) {
  g_action_map_add_action_entries(G_ACTION_MAP(application), kAppActions, G_N_ELEMENTS(kAppActions), app);
  for (const Accelerator& accelerator : kAccelerators) {
    gtk_application_set_accels_for_action(application, accelerator.action, accelerator.keys);
  }
}

void remove_app_actions(GtkApplication* application) {
  for (const GActionEntry& entry : kAppActions) g_action_map_remove_action(G_ACTION_MAP(application), entry.name);
}

GObjectPtr<GMenuModel> make_app_menu(const std::string& product_name) {
  GObjectPtr<GMenu> menu = adopt(g_menu_new());
  auto add_section = [&menu](std::initializer_list<std::pair<std::string, const char*>> items) {
    GObjectPtr<GMenu> section = adopt(g_menu_new());
    for (const auto& [label, action] : items) append(section.get(), label.c_str(), action);
    g_menu_append_section(menu.get(), nullptr, G_MENU_MODEL(section.get()));
  };
  add_section({{"Undo", "win.undo"}, {"Redo", "win.redo"}});
  add_section({{"Cut", "win.cut"}, {"Copy", "win.copy"}, {"Paste", "win.paste"}, {"Select All", "win.select-all"}});
  add_section({{"Enter/Leave Full Screen", "win.fullscreen"}, {"Close Window", "win.close"}});
  add_section({{"About " + product_name, "app.about"}, {"Hide " + product_name, "app.hide"}, {"Quit", "app.quit"}});
  return adopt(G_MENU_MODEL(menu.release()));
}

}  // namespace tessaline::platform::gtk
