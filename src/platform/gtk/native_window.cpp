#include "platform/gtk/native_window.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/gtk/app_menu.h"
#include "platform/gtk/c_callback.h"
#include "platform/gtk/monitors.h"
#include "platform/gtk/script_bridge.h"
#include "platform/navigation.h"
#include "support/clock.h"
#include "support/log.h"

namespace tessaline::platform::gtk {
namespace {

// Ties a web view to its NativeWindow for handlers that are given only the view.
constexpr const char* kWindowKey = "tessaline-native-window";

// When a window's controls are added if its first page has not finished loading by then.
constexpr guint kControlsDelayMs = 1000;

GtkWidget* icon_button(const char* icon, const char* action, const char* tooltip) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_MENU);
  gtk_actionable_set_action_name(GTK_ACTIONABLE(button), action);
  gtk_widget_set_tooltip_text(button, tooltip);
  gtk_widget_set_can_focus(button, FALSE);
  gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
  return button;
}

// Without a compositor GTK cannot draw its client-side shadow and draws the decoration as a
// visible frame around the content instead ("solid-csd", 5 pixels wide in the default theme).
// GTK's own positions and sizes leave that frame out, so the window on screen was 10 pixels
// larger than the geometry that is saved and restored, and hung 5 pixels out of the work area
// that placement keeps it inside. Without the frame the content fills the X window, as the
// seam promises (outer == inner), and the saved geometry is the one on screen. What goes with
// it: on such a display the edges are no resize handles of their own; the window manager's
// resizing still works. With a compositor nothing changes: the decoration is an invisible
// shadow that holds the handles.
constexpr const char* kFramelessClass = "tessaline-frameless";
constexpr const char* kFramelessCss =
    "window.tessaline-frameless.solid-csd decoration { padding: 0; border-width: 0; box-shadow: none; }";

void remove_solid_frame(GtkWidget* window) {
  gtk_style_context_add_class(gtk_widget_get_style_context(window), kFramelessClass);
  GdkScreen* screen = gtk_widget_get_screen(window);
  // Once per screen: the screen keeps the provider for as long as it lives.
  if (g_object_get_data(G_OBJECT(screen), kFramelessClass) != nullptr) return;
  GObjectPtr<GtkCssProvider> provider = adopt(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), kFramelessCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_set_data(G_OBJECT(screen), kFramelessClass, GINT_TO_POINTER(1));
}

// Whether the desktop asks for dark windows, as WebKit judges it for the page's
// prefers-color-scheme: the application's dark preference, or a dark theme by name.
bool desktop_prefers_dark(GtkWidget* widget) {
  GtkSettings* settings = gtk_widget_get_settings(widget);
  gboolean prefer_dark = FALSE;
  gchar* theme_name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_name, nullptr);
  GCharPtr name(theme_name);
  const auto dark_name = [](const char* theme) {
    return theme != nullptr && (std::strstr(theme, "-dark") != nullptr || std::strstr(theme, ":dark") != nullptr);
  };
  // GTK_THEME replaces the theme without changing the setting that names it.
  return prefer_dark || dark_name(g_getenv("GTK_THEME")) || dark_name(name.get());
}

GdkRGBA opaque(std::uint32_t rgb) {
  return GdkRGBA{static_cast<double>((rgb >> 16) & 0xff) / 255.0, static_cast<double>((rgb >> 8) & 0xff) / 255.0,
                 static_cast<double>(rgb & 0xff) / 255.0, 1.0};
}

}  // namespace

std::shared_ptr<NativeWindow> NativeWindow::create(const WindowSetup& setup, std::shared_ptr<UiThread> ui) {
  std::shared_ptr<NativeWindow> window(new NativeWindow(setup, std::move(ui)));
  window->build_widgets(setup);
  window->add_window_actions(setup.app_actions);
  window->wire_signals();
  window->controls_timer_ = g_timeout_add(kControlsDelayMs, c_callback<&on_controls_timer, G_SOURCE_REMOVE>,
                                          window.get());
  if (!setup.config.url.empty()) {
    webkit_web_view_load_uri(window->view_, setup.config.url.c_str());
  }
  return window;
}

NativeWindow::NativeWindow(const WindowSetup& setup, std::shared_ptr<UiThread> ui)
    : Window(setup.config.label, setup.rules),
      ui_(std::move(ui)),
      on_message_(setup.on_message),
      opener_(setup.opener),
      app_(setup.app),
      automation_(setup.automation),
      menu_(setup.menu != nullptr ? retain(setup.menu) : GObjectPtr<GMenuModel>()),
      after_first_load_(setup.after_first_load),
      home_url_(setup.config.home_url),
      use_builtin_pages_(setup.use_builtin_pages),
      recovery_(system_clock()) {}

NativeWindow::~NativeWindow() {
  // The runtime tears every window down on the UI thread before the loop's end; a window
  // still alive here was never torn down, which only happens when the loop never ran.
  if (window_ != nullptr && ui_->is_current()) teardown();
}

void NativeWindow::build_widgets(const WindowSetup& setup) {
  // A reference of our own on top of the toplevel's: the pointer stays valid until teardown.
  window_ = retain(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* win = GTK_WINDOW(window_.get());
  gtk_window_set_title(win, setup.config.title.c_str());
  gtk_window_set_default_size(win, static_cast<gint>(std::lround(setup.config.size.width)),
                              static_cast<gint>(std::lround(setup.config.size.height)));
  gtk_window_set_resizable(win, setup.config.resizable ? TRUE : FALSE);
  gtk_window_set_focus_on_map(win, setup.config.focused ? TRUE : FALSE);
  positions_unsupported_ =
      std::string_view(G_OBJECT_TYPE_NAME(gtk_widget_get_display(window_.get()))) == "GdkWaylandDisplay";

  // An empty title bar that is never shown: GTK keeps client-side decorations (and so the
  // resize edges) but gives the title bar no room, and the content fills the window.
  GtkWidget* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_window_set_titlebar(win, titlebar);
  gtk_widget_hide(titlebar);
  remove_solid_frame(window_.get());

  content_ = make_content_manager(setup.on_message ? setup.rules.trusted.list() : std::vector<std::string>{});
  GObjectPtr<WebKitSettings> settings = adopt(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), setup.rules.devtools ? TRUE : FALSE);
  webkit_settings_set_enable_javascript(settings.get(), TRUE);
  if (setup.without_compositing) {
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,                               //
                                       "web-context", setup.context,                       //
                                       "user-content-manager", content_.get(),             //
                                       "settings", settings.get(),                         //
                                       "is-controlled-by-automation", setup.automation,    //
                                       nullptr));
  background_ = setup.config.background;
  apply_background();

  overlay_ = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
  gtk_container_add(GTK_CONTAINER(window_.get()), overlay_);
  gtk_widget_show_all(overlay_);
}

void NativeWindow::apply_background() {
  if (!background_ || view_ == nullptr) return;
  const std::uint32_t rgb = desktop_prefers_dark(window_.get()) ? background_->dark : background_->light;
  const GdkRGBA colour = opaque(rgb);
  webkit_web_view_set_background_color(view_, &colour);
  // The view draws nothing until its web process has sent a first frame; until then GTK draws
  // the window's own background (the theme's grey) in its place.
  if (!background_css_) {
    background_css_ = adopt(gtk_css_provider_new());
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_.get()),
                                   GTK_STYLE_PROVIDER(background_css_.get()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  char css[64];
  std::snprintf(css, sizeof css, "window { background-color: #%06x; }", static_cast<unsigned>(rgb & 0xffffff));
  gtk_css_provider_load_from_data(background_css_.get(), css, -1, nullptr);
}

void NativeWindow::emit_theme_changed() {
  apply_background();
  deliver({WindowEventKind::theme_changed});
}

void NativeWindow::add_controls() {
  if (controls_added_ || window_ == nullptr) return;
  controls_added_ = true;
  if (controls_timer_ != 0) g_source_remove(std::exchange(controls_timer_, 0));

  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 2);
  gtk_style_context_add_class(gtk_widget_get_style_context(buttons), "tessaline-window-buttons");
  gtk_container_add(GTK_CONTAINER(buttons), icon_button("window-close-symbolic", "win.close", "Close"));
  gtk_container_add(GTK_CONTAINER(buttons), icon_button("window-minimize-symbolic", "win.minimize", "Minimize"));
  gtk_container_add(GTK_CONTAINER(buttons),
                    icon_button("window-maximize-symbolic", "win.toggle-maximize", "Maximize"));
  GtkWidget* menu_button = gtk_menu_button_new();
  gtk_button_set_image(GTK_BUTTON(menu_button), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_MENU));
  gtk_button_set_relief(GTK_BUTTON(menu_button), GTK_RELIEF_NONE);
  gtk_widget_set_can_focus(menu_button, FALSE);
  gtk_widget_set_tooltip_text(menu_button, "Menu");
  // The button keeps a reference of its own.
  if (menu_) gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(menu_button), std::exchange(menu_, {}).get());
  gtk_container_add(GTK_CONTAINER(buttons), menu_button);
  gtk_widget_set_halign(buttons, GTK_ALIGN_START);
  gtk_widget_set_valign(buttons, GTK_ALIGN_START);
  gtk_widget_set_margin_start(buttons, 6);
  gtk_widget_set_margin_top(buttons, 6);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), buttons);

  gtk_widget_show_all(buttons);
  if (after_first_load_) std::exchange(after_first_load_, nullptr)();
}

namespace {
NativeWindow& window_of(gpointer data) { return *static_cast<NativeWindow*>(data); }
// The window-scoped entries of the menu and the window buttons ("win.<name>").
// Each entry's callback goes through the guard (c_callback.h); an action reaches the window
// it was added for.
template <void (*Action)(NativeWindow&)>
void window_action(GSimpleAction*, GVariant*, gpointer data) {
  Action(window_of(data));
}
template <void (*Action)(NativeWindow&)>
constexpr auto guarded_action = c_callback<&window_action<Action>>;
constexpr char kUndo[] = WEBKIT_EDITING_COMMAND_UNDO;
constexpr char kRedo[] = WEBKIT_EDITING_COMMAND_REDO;
constexpr char kCut[] = WEBKIT_EDITING_COMMAND_CUT;
constexpr char kCopy[] = WEBKIT_EDITING_COMMAND_COPY;
constexpr char kPaste[] = WEBKIT_EDITING_COMMAND_PASTE;
constexpr char kSelectAll[] = WEBKIT_EDITING_COMMAND_SELECT_ALL;
template <const char* Command>
void editing(NativeWindow& window) {
  if (WebKitWebView* view = window.web_view()) webkit_web_view_execute_editing_command(view, Command);
}

const GActionEntry kWindowActions[] = {
    {"close", guarded_action<+[](NativeWindow& w) { w.request_close(); }>},
    {"minimize", guarded_action<+[](NativeWindow& w) { (void)w.minimize(); }>},
    {"toggle-maximize", guarded_action<+[](NativeWindow& w) { (void)w.toggle_maximize(); }>},
    {"fullscreen",
     guarded_action<+[](NativeWindow& w) { (void)w.set_fullscreen(!w.is_fullscreen().value_or(false)); }>},
    {"undo", guarded_action<&editing<kUndo>>},
    {"redo", guarded_action<&editing<kRedo>>},
    {"cut", guarded_action<&editing<kCut>>},
    {"copy", guarded_action<&editing<kCopy>>},
    {"paste", guarded_action<&editing<kPaste>>},
    {"select-all", guarded_action<&editing<kSelectAll>>},
};
}  // namespace

void NativeWindow::add_window_actions(GActionGroup* app_actions) {
  actions_ = adopt(g_simple_action_group_new());
  g_action_map_add_action_entries(G_ACTION_MAP(actions_.get()), kWindowActions, G_N_ELEMENTS(kWindowActions), this);
  gtk_widget_insert_action_group(window_.get(), "win", G_ACTION_GROUP(actions_.get()));
  if (app_actions != nullptr) gtk_widget_insert_action_group(window_.get(), "app", app_actions);
  add_accelerators(GTK_WINDOW(window_.get()));
}

Result<void> NativeWindow::minimize() {
  return on_ui<void>([this]() -> Result<void> {
    gtk_window_iconify(GTK_WINDOW(window_.get()));
    return {};
  });
}

void NativeWindow::wire_signals() {
  // Every handler through the guard; the fallbacks keep the window and let GTK's own handling
  // go on.
  g_signal_connect(window_.get(), "delete-event", G_CALLBACK((c_callback<&on_delete, TRUE>)), this);
  // Before GTK's own handler, which stops the emission; the GdkWindow already has the new
  // geometry, so the queries below see it.
  g_signal_connect(window_.get(), "configure-event", G_CALLBACK(c_callback<&on_configure_event>), this);
  g_signal_connect(window_.get(), "window-state-event", G_CALLBACK(c_callback<&on_window_state>), this);
  g_signal_connect(window_.get(), "notify::is-active", G_CALLBACK(c_callback<&on_active>), this);
  g_signal_connect(window_.get(), "notify::scale-factor", G_CALLBACK(c_callback<&on_scale>), this);
  g_signal_connect(window_.get(), "destroy", G_CALLBACK(c_callback<&on_destroy>), this);
  g_signal_connect(window_.get(), "map", G_CALLBACK(c_callback<&on_map>), this);
  g_signal_connect(window_.get(), "unmap", G_CALLBACK(c_callback<&on_unmap>), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(c_callback<&on_button_press>), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(c_callback<&on_button_release>), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy_guarded), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(c_callback<&on_load_changed>), this);
  if (!home_url_.empty()) {
    // TRUE when the check threw: no error page either way, and the next loss still recovers.
    g_signal_connect(view_, "load-failed", G_CALLBACK((c_callback<&on_load_failed, TRUE>)), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(c_callback<&on_web_process_terminated>), this);
  }
  g_object_set_data(G_OBJECT(view_), kWindowKey, this);
  g_signal_connect(content_.get(), "script-message-with-reply-received::tessaline",
                   G_CALLBACK(c_callback<&on_message>), this);
  if (automation_) {
    // WebDriver closes its browsing context when the session ends: that ends the application.
    g_signal_connect(view_, "close", G_CALLBACK(c_callback<&on_automation_close>), this);
  }
}

gboolean NativeWindow::on_controls_timer(gpointer data) {
  auto* self = static_cast<NativeWindow*>(data);
  self->controls_timer_ = 0;
  self->add_controls();
  return G_SOURCE_REMOVE;
}

void NativeWindow::on_automation_close(WebKitWebView*, gpointer data) {
  if (AppHandle app = static_cast<NativeWindow*>(data)->app_.lock()) app->exit(0);
}

void NativeWindow::teardown() {
  if (window_ == nullptr) return;
  if (controls_timer_ != 0) g_source_remove(std::exchange(controls_timer_, 0));
  g_signal_handlers_disconnect_by_data(content_.get(), this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_object_set_data(G_OBJECT(view_), kWindowKey, nullptr);
  // The window actions point at us too.
  for (const GActionEntry& entry : kWindowActions) g_action_map_remove_action(G_ACTION_MAP(actions_.get()), entry.name);
  GObjectPtr<GtkWidget> window = std::move(window_);
  view_ = nullptr;
  overlay_ = nullptr;
  gtk_widget_destroy(window.get());  // "destroy" still reaches on_destroy: deliver() checks nothing
  g_signal_handlers_disconnect_by_data(window.get(), this);
  content_.reset();
  handler_ = nullptr;
}

Result<void> NativeWindow::alive() const {
  if (window_ == nullptr) return Err("the window '" + label() + "' no longer exists");
  return {};
}

int NativeWindow::scale() const { return std::max(gtk_widget_get_scale_factor(window_.get()), 1); }

void NativeWindow::deliver(const WindowEvent& event) {
  if (!handler_) return;
  auto handler = handler_;  // the handler may replace itself
  handler(event);
}

void NativeWindow::on_event(std::function<void(const WindowEvent&)> handler) {
  if (ui_->is_current()) {
    handler_ = std::move(handler);
    return;
  }
  (void)ui_->run_sync<void>([&]() -> Result<void> {
    handler_ = std::move(handler);
    return {};
  });
}

void NativeWindow::request_close() { deliver({WindowEventKind::close_requested}); }

// ---- Window methods ---------------------------------------------------------------------

Result<void> NativeWindow::show() {
  return on_ui<void>([this]() -> Result<void> {
    gtk_widget_show(window_.get());
    if (!home_url_.empty() && recovery_.retry()) {
      log::info(log::target::shell, "the window '{}' was asked for again: trying {} once more", label(), home_url_);
      webkit_web_view_load_uri(view_, home_url_.c_str());
    }
    return {};
  });
}

Result<void> NativeWindow::hide() {
  return on_ui<void>([this]() -> Result<void> {
    gtk_widget_hide(window_.get());
    return {};
  });
}

Result<void> NativeWindow::set_focus() {
  return on_ui<void>([this]() -> Result<void> {
    gtk_window_present(GTK_WINDOW(window_.get()));
    return {};
  });
}

Result<void> NativeWindow::navigate_impl(const std::string& url) {
  return on_ui<void>([this, &url]() -> Result<void> {
    webkit_web_view_load_uri(view_, url.c_str());
    return {};
  });
}

Result<std::string> NativeWindow::url() const {
  return on_ui<std::string>([this]() -> Result<std::string> {
    const gchar* uri = webkit_web_view_get_uri(view_);
    return std::string(uri != nullptr ? uri : "");
  });
}

Result<std::vector<Monitor>> NativeWindow::available_monitors() const {
  return on_ui<std::vector<Monitor>>(
      [this]() -> Result<std::vector<Monitor>> { return all_monitors(gtk_widget_get_display(window_.get())); });
}

Result<std::optional<Monitor>> NativeWindow::current_monitor() const {
  return on_ui<std::optional<Monitor>>([this]() -> Result<std::optional<Monitor>> {
    GdkDisplay* display = gtk_widget_get_display(window_.get());
    GdkWindow* gdk_window = gtk_widget_get_window(window_.get());
    GdkMonitor* monitor = nullptr;
    if (gdk_window != nullptr) {
      monitor = gdk_display_get_monitor_at_window(display, gdk_window);
    } else {
      // Not realised yet (never shown): the monitor under the requested position.
      gint x = 0;
      gint y = 0;
      gtk_window_get_position(GTK_WINDOW(window_.get()), &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
    if (monitor == nullptr) return std::optional<Monitor>();
    return std::optional<Monitor>(to_monitor(monitor));
  });
}

Result<std::optional<Monitor>> NativeWindow::primary_monitor() const {
  return on_ui<std::optional<Monitor>>([this]() -> Result<std::optional<Monitor>> {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(gtk_widget_get_display(window_.get()));
    if (monitor == nullptr) return std::optional<Monitor>();
    return std::optional<Monitor>(to_monitor(monitor));
  });
}

Result<double> NativeWindow::scale_factor() const {
  return on_ui<double>([this]() -> Result<double> { return static_cast<double>(scale()); });
}

Result<PhysicalPosition> NativeWindow::outer_position() const {
  return on_ui<PhysicalPosition>([this]() -> Result<PhysicalPosition> {
    if (positions_unsupported_) return requested_position_;
    gint x = 0;
    gint y = 0;
    gtk_window_get_position(GTK_WINDOW(window_.get()), &x, &y);
    return PhysicalPosition{x * scale(), y * scale()};
  });
}

Result<PhysicalSize> NativeWindow::outer_size() const {
  return on_ui<PhysicalSize>([this]() -> Result<PhysicalSize> {
    gint width = 0;
    gint height = 0;
    gtk_window_get_size(GTK_WINDOW(window_.get()), &width, &height);
    return PhysicalSize{static_cast<std::uint32_t>(std::max(width, 0) * scale()),
                        static_cast<std::uint32_t>(std::max(height, 0) * scale())};
  });
}

// The content covers the whole window (no title bar takes room), so inner == outer.
Result<PhysicalPosition> NativeWindow::inner_position() const { return outer_position(); }
Result<PhysicalSize> NativeWindow::inner_size() const { return outer_size(); }

Result<void> NativeWindow::set_position(PhysicalPosition position) {
  return on_ui<void>([this, position]() -> Result<void> {
    if (positions_unsupported_) {
      static std::once_flag said;
      std::call_once(said, [] {
        log::warn(log::target::shell, "window positions are not available under Wayland; only the size is restored");
      });
      requested_position_ = position;
      return {};
    }
    gtk_window_move(GTK_WINDOW(window_.get()), position.x / scale(), position.y / scale());
    return {};
  });
}

Result<void> NativeWindow::set_size_impl(PhysicalSize size) {
  return on_ui<void>([this, size]() -> Result<void> {
    const gint width = std::max<gint>(static_cast<gint>(size.width) / scale(), 1);
    const gint height = std::max<gint>(static_cast<gint>(size.height) / scale(), 1);
    gtk_window_resize(GTK_WINDOW(window_.get()), width, height);
    pending_size_ = GtkSize{width, height};
    pending_size_repeated_ = false;
    return {};
  });
}

Result<void> NativeWindow::set_size_impl(LogicalSize size) {
  return on_ui<void>([this, size]() -> Result<void> {
    const GtkSize wanted{static_cast<gint>(std::lround(size.width)), static_cast<gint>(std::lround(size.height))};
    gtk_window_resize(GTK_WINDOW(window_.get()), wanted.width, wanted.height);
    pending_size_ = wanted;
    pending_size_repeated_ = false;
    return {};
  });
}

Result<void> NativeWindow::set_min_size_impl(std::optional<LogicalSize> size) {
  return on_ui<void>([this, size]() -> Result<void> {
    // A size request on the content: the window cannot become smaller than its content.
    if (size) {
      gtk_widget_set_size_request(overlay_, static_cast<gint>(std::lround(size->width)),
                                  static_cast<gint>(std::lround(size->height)));
    } else {
      gtk_widget_set_size_request(overlay_, -1, -1);
    }
    return {};
  });
}

Result<void> NativeWindow::center() {
  return on_ui<void>([this]() -> Result<void> {
    GdkDisplay* display = gtk_widget_get_display(window_.get());
    GdkWindow* gdk_window = gtk_widget_get_window(window_.get());
    GdkMonitor* monitor = gdk_window != nullptr ? gdk_display_get_monitor_at_window(display, gdk_window)
                                                : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return Err("no monitor to centre the window on");
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    gint width = 0;
    gint height = 0;
    gtk_window_get_size(GTK_WINDOW(window_.get()), &width, &height);
    // The sign-in layout sizes the window and centres it at once: the size on screen is still
    // the old one, and centring it would leave the new size off-centre (a 1000x700 window made
    // 460x640 ended up 270 pixels left of and 30 above the middle).
    if (pending_size_) {
      width = pending_size_->width;
      height = pending_size_->height;
    }
    gtk_window_move(GTK_WINDOW(window_.get()), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    return {};
  });
}

Result<bool> NativeWindow::is_visible() const {
  return on_ui<bool>([this]() -> Result<bool> { return gtk_widget_get_visible(window_.get()) != FALSE; });
}

Result<bool> NativeWindow::is_focused() const {
  return on_ui<bool>([this]() -> Result<bool> { return gtk_window_is_active(GTK_WINDOW(window_.get())) != FALSE; });
}

Result<bool> NativeWindow::is_maximized() const {
  return on_ui<bool>([this]() -> Result<bool> { return gtk_window_is_maximized(GTK_WINDOW(window_.get())) != FALSE; });
}

Result<bool> NativeWindow::is_minimized() const {
  return on_ui<bool>([this]() -> Result<bool> {
    GdkWindow* gdk_window = gtk_widget_get_window(window_.get());
    return gdk_window != nullptr && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

Result<bool> NativeWindow::is_fullscreen() const {
  return on_ui<bool>([this]() -> Result<bool> { return fullscreen_; });
}

Result<Theme> NativeWindow::theme() const {
  return on_ui<Theme>(
      [this]() -> Result<Theme> { return desktop_prefers_dark(window_.get()) ? Theme::dark : Theme::light; });
}

Result<void> NativeWindow::toggle_maximize() {
  return on_ui<void>([this]() -> Result<void> {
    if (gtk_window_is_maximized(GTK_WINDOW(window_.get()))) {
      gtk_window_unmaximize(GTK_WINDOW(window_.get()));
    } else {
      gtk_window_maximize(GTK_WINDOW(window_.get()));
    }
    return {};
  });
}

Result<void> NativeWindow::set_fullscreen(bool fullscreen) {
  return on_ui<void>([this, fullscreen]() -> Result<void> {
    if (fullscreen) {
      gtk_window_fullscreen(GTK_WINDOW(window_.get()));
    } else {
      gtk_window_unfullscreen(GTK_WINDOW(window_.get()));
    }
    return {};
  });
}

Result<void> NativeWindow::start_dragging() {
  return on_ui<void>([this]() -> Result<void> {
    if (!last_press_) return Err("no pointer press to start a window drag from");
    gtk_window_begin_move_drag(GTK_WINDOW(window_.get()), static_cast<gint>(last_press_->button), last_press_->root_x,
                               last_press_->root_y, last_press_->time);
    last_press_.reset();  // the window manager owns the pointer now
    return {};
  });
}

Result<void> NativeWindow::toggle_devtools_impl() {
  return on_ui<void>([this]() -> Result<void> {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
    if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    return {};
  });
}

void NativeWindow::evaluate_in_bridge_world(const std::string& script) {
  // The view's URI is no guide here: for a load the application starts it names the new page
  // while the old document is still live. The script checks the document it runs in.
  if (window_ == nullptr || !on_message_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld,
                                      nullptr, nullptr, nullptr, nullptr);
}

// ---- Navigation policy ------------------------------------------------------------------
//
// The rules are in navigation.h. WebKit asks decide-policy about the navigations of every
// frame without saying which frame, so the top-level rule is enforced where the main frame is
// known: the response decision of its main resource, after any redirect and before anything
// commits, and load-changed's redirect and commit steps, which name the main frame's page. The
// navigation decision keeps what holds for every frame (no file:, no new windows, redirects
// only to the web or the dashboard) and hands new-window requests, clicked links to the web,
// mail or phone and links clicked with Control or Shift to the system. Whatever still leaves
// the main frame without a page of its own (a failed load, a refused step, an ended web
// process) brings the home page back (page_recovery.h).

void NativeWindow::open_externally(const std::string& uri) const {
  const AppHandle app = app_.lock();
  if (!opener_ || !app) return;
  // GIO looks the handler up and starts it; neither belongs on the UI thread.
  app->submit(Lane::waits, [opener = opener_, uri] {
    if (auto opened = opener->open(uri); !opened) log::warn(log::target::shell, "{}", opened.error());
  });
}

namespace {

std::string request_uri(WebKitURIRequest* request) {
  const gchar* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

}  // namespace

void NativeWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<NativeWindow*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    self->load_finished_ = false;
    self->deliver({.kind = WindowEventKind::load_started, .load = ++self->load_});
  }
  // A failed load finishes too.
  if (event == WEBKIT_LOAD_FINISHED) {
    self->add_controls();
    self->load_finished_ = true;
    self->deliver({.kind = WindowEventKind::load_finished, .load = self->load_});
  }
  if (event == WEBKIT_LOAD_REDIRECTED || event == WEBKIT_LOAD_COMMITTED) self->check_load_step(event);
}

// load-changed speaks only of the main frame: here the top-level rule is checked at each step
// that the navigation decision cannot place in a frame. The response decision has the final
// word on web pages of other origins (they go to the system); what no rule lets through (data:,
// about:, file:, another scheme) is stopped here, whether a redirect or WebKit's own handling
// brought it in.
void NativeWindow::check_load_step(WebKitLoadEvent event) {
  const gchar* raw = webkit_web_view_get_uri(view_);
  const std::string uri = raw != nullptr ? raw : "";
  const NavigationVerdict verdict = decide_navigation(rules().trusted, uri, NavigationKind::top_level);
  if (event == WEBKIT_LOAD_COMMITTED) trusted_page_shown_ = verdict == NavigationVerdict::allow;
  const bool refused = event == WEBKIT_LOAD_COMMITTED ? verdict != NavigationVerdict::allow
                                                      : verdict == NavigationVerdict::refuse;
  if (!refused || home_url_.empty()) return;
  log::warn(log::target::shell, "refused {} of the window '{}' to {}",
            event == WEBKIT_LOAD_COMMITTED ? "the page" : "a redirect", label(), uri);
  webkit_web_view_stop_loading(view_);
  lose_page(PageLoss::step_refused, false);
}

gboolean NativeWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                      gpointer data) {
  auto* self = static_cast<NativeWindow*>(data);
  const bool stopped = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                       g_error_matches(error, WEBKIT_POLICY_ERROR,
                                       WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
                       g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
  const std::string uri = failing_uri != nullptr ? failing_uri : "";
  if (!stopped) {
    log::warn(log::target::shell, "the window '{}' failed to load {}: {}", self->label(), uri,
              error != nullptr ? error->message : "unknown error");
  }
  self->lose_page(stopped ? PageLoss::load_stopped : PageLoss::load_failed, self->rules().trusted.contains(uri));
  return TRUE;  // never WebKit's error page: it would be a page without the bridge
}

void NativeWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                             gpointer data) {
  auto* self = static_cast<NativeWindow*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed or was killed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded its memory limit"
                                                                         : "the application ended it";
  log::warn(log::target::shell, "the web process of the window '{}' ended: {}", self->label(), why);
  self->trusted_page_shown_ = false;
  self->lose_page(PageLoss::web_process_ended, false);
}

void NativeWindow::lose_page(PageLoss loss, bool trusted_page_lost) {
  const AppHandle app = app_.lock();
  if (!app) return;
  // WebKit is still inside the failed load here; by the time the loop runs this, a load that
  // replaced it is under way and shows in webkit_web_view_is_loading.
  app->run_on_main_thread([weak = weak_from_this(), loss, trusted_page_lost] {
    if (const auto self = weak.lock()) self->recover(loss, trusted_page_lost);
  });
}

void NativeWindow::recover(PageLoss loss, bool trusted_page_lost) {
  if (window_ == nullptr || home_url_.empty()) return;
  const PageState state{.trusted_page_shown = trusted_page_shown_,
                        .loading = webkit_web_view_is_loading(view_) != FALSE,
                        .trusted_page_lost = trusted_page_lost};
  switch (recovery_.after(loss, state)) {
    case PageRecoveryStep::none:
      return;
    case PageRecoveryStep::give_up:
      log::error(log::target::shell, "the window '{}' keeps losing its page; it stays empty until it is shown again",
                 label());
      return;
    case PageRecoveryStep::load_builtin_home:
      if (use_builtin_pages_) use_builtin_pages_();
      break;
    case PageRecoveryStep::load_home:
      break;
  }
  log::info(log::target::shell, "the window '{}' goes back to {}", label(), home_url_);
  webkit_web_view_load_uri(view_, home_url_.c_str());
}

gboolean NativeWindow::on_decide_policy_guarded(WebKitWebView* view, WebKitPolicyDecision* decision,
                                                WebKitPolicyDecisionType type, gpointer data) noexcept {
  gboolean handled = FALSE;
  // A decision whose checks failed half-way is a refusal: nothing loads because a check threw.
  if (!guarded("a navigation decision", [&] { handled = on_decide_policy(view, decision, type, data); })) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return handled;
}

gboolean NativeWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer data) {
  auto* self = static_cast<NativeWindow*>(data);
  const TrustedOrigins& trusted = self->rules().trusted;
  NavigationVerdict verdict = NavigationVerdict::allow;
  std::string uri;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    uri = request_uri(webkit_response_policy_decision_get_request(response));
    verdict = decide_navigation(trusted, uri, NavigationKind::top_level);
    if (verdict != NavigationVerdict::allow) {
      // Nothing has committed yet: ignoring keeps the dashboard's document where it was.
      log::warn(log::target::shell, "kept the window on the dashboard instead of loading {}", uri);
    }
  } else {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    uri = request_uri(webkit_navigation_action_get_request(action));
    NavigationRequest request;
    request.uri = uri;
    request.kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavigationKind::new_window
                                                                         : NavigationKind::any_frame;
    request.user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
    request.link_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    request.control_or_shift = (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    request.redirect = webkit_navigation_action_is_redirect(action) != FALSE;
    verdict = decide_navigation(trusted, request);
    if (request.redirect && verdict == NavigationVerdict::refuse) {
      log::warn(log::target::shell, "refused a redirect to {}", uri);
    }
    if (verdict == NavigationVerdict::load_in_window) {
      // After ignoring the new window: the load goes through this window's checks as usual.
      webkit_policy_decision_ignore(decision);
      webkit_web_view_load_request(self->view_, webkit_navigation_action_get_request(action));
      return TRUE;
    }
  }
  if (verdict == NavigationVerdict::allow) return FALSE;
  if (verdict == NavigationVerdict::open_externally) self->open_externally(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void NativeWindow::on_download_started(WebKitWebContext* context, WebKitDownload* download, gpointer data) noexcept {
  // A download whose check failed half-way is refused.
  if (!guarded("a download check", [&] { check_download(context, download, data); })) webkit_download_cancel(download);
}

void NativeWindow::check_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  auto* self = view != nullptr ? static_cast<NativeWindow*>(g_object_get_data(G_OBJECT(view), kWindowKey)) : nullptr;
  WebKitURIRequest* request = webkit_download_get_request(download);
  const gchar* page = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  const gchar* target = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (self != nullptr && page != nullptr && target != nullptr &&
      download_allowed(self->rules().trusted, page, target)) {
    return;
  }
  log::warn(log::target::shell, "refused a download of {}", target != nullptr ? target : "(unknown)");
  webkit_download_cancel(download);
}

// ---- Signals ----------------------------------------------------------------------------

gboolean NativeWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<NativeWindow*>(data)->request_close();
  return TRUE;  // never closed by the window manager: the handler decides
}

gboolean NativeWindow::on_configure_event(GtkWidget*, GdkEventConfigure*, gpointer data) {
  static_cast<NativeWindow*>(data)->on_configure();
  return FALSE;
}

void NativeWindow::on_configure() {
  gint x = 0;
  gint y = 0;
  gint width = 0;
  gint height = 0;
  gtk_window_get_position(GTK_WINDOW(window_.get()), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window_.get()), &width, &height);
  const int s = scale();
  const PhysicalPosition position{x * s, y * s};
  const PhysicalSize size{static_cast<std::uint32_t>(std::max(width, 0) * s),
                          static_cast<std::uint32_t>(std::max(height, 0) * s)};
  const bool moved = last_position_ != position;
  const bool resized = last_size_ != size;
  last_position_ = position;
  last_size_ = size;
  // A new size on screen: the pending resize was carried out, or the window manager chose
  // another size. A raised minimum size followed at once by a resize (leaving the sign-in
  // layout) can reach the window manager as two requests, and one of them (seen with openbox)
  // answers only the minimum; the resize is then asked for once more. After that the screen
  // has the last word.
  if (resized && pending_size_) {
    const bool carried_out = pending_size_->width == width && pending_size_->height == height;
    if (!carried_out && !pending_size_repeated_) {
      pending_size_repeated_ = true;
      gtk_window_resize(GTK_WINDOW(window_.get()), pending_size_->width, pending_size_->height);
    } else {
      pending_size_.reset();
    }
  }
  if (moved) {
    WindowEvent event{WindowEventKind::moved};
    event.position = position;
    deliver(event);
  }
  if (resized && window_ != nullptr) {
    WindowEvent event{WindowEventKind::resized};
    event.size = size;
    deliver(event);
  }
}

gboolean NativeWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<NativeWindow*>(data)->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

void NativeWindow::on_active(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<NativeWindow*>(data);
  WindowEvent event{WindowEventKind::focus_changed};
  event.focused = gtk_window_is_active(GTK_WINDOW(self->window_.get())) != FALSE;
  self->deliver(event);
}

void NativeWindow::on_scale(GObject*, GParamSpec*, gpointer data) {
  static_cast<NativeWindow*>(data)->deliver({WindowEventKind::scale_factor_changed});
}

void NativeWindow::on_destroy(GtkWidget*, gpointer data) {
  static_cast<NativeWindow*>(data)->deliver({WindowEventKind::destroyed});
}

void NativeWindow::on_map(GtkWidget*, gpointer data) {
  WindowEvent event{WindowEventKind::visibility_changed};
  event.visible = true;
  static_cast<NativeWindow*>(data)->deliver(event);
}

void NativeWindow::on_unmap(GtkWidget*, gpointer data) {
  WindowEvent event{WindowEventKind::visibility_changed};
  event.visible = false;
  static_cast<NativeWindow*>(data)->deliver(event);
}

gboolean NativeWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->type == GDK_BUTTON_PRESS) {
    static_cast<NativeWindow*>(data)->last_press_ =
        Press{event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time};
  }
  return FALSE;  // the page gets the press as usual
}

gboolean NativeWindow::on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
  static_cast<NativeWindow*>(data)->last_press_.reset();
  return FALSE;
}

gboolean NativeWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) {
  static_cast<NativeWindow*>(data)->on_script_message(value, reply);
  return TRUE;  // answered (now or later) through the Responder
}

void NativeWindow::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  Responder responder(reply_callback(reply, jsc_value_get_context(value), ui_));
  AppHandle app = app_.lock();
  if (!on_message_ || !app) {
    responder.reject("the application is not accepting commands");
    return;
  }
  auto text = message_text(value);
  if (!text) {
    responder.reject(text.error());
    return;
  }
  const gchar* uri = webkit_web_view_get_uri(view_);
  // The world script exists only in the top frame of allow-listed pages, and the handler
  // only in its world: a message here comes from the top frame.
  const Sender sender{label(), uri != nullptr ? uri : "", /*main_frame=*/true, load_, load_finished_};
  on_message_(app, sender, *text, responder);
}

}  // namespace tessaline::platform::gtk
