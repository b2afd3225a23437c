#include "platform/gtk/gtk_runtime.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/app_menu.h"
#include "platform/gtk/automation.h"
#include "platform/gtk/c_callback.h"
#include "platform/gtk/identity.h"
#include "loop_probe.h"
#include "platform/gtk/native_app.h"
#include "platform/gtk/native_window.h"
#include "platform/gtk/relaunch.h"
#include "platform/gtk/scheme_requests.h"
#include "platform/gtk/ui_thread.h"
#include "platform/executable.h"
#include "platform/launch.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/linux/render_node.h"

namespace tessaline::platform::gtk {
namespace {

bool standalone() { return runs_standalone(process_environment()); }

// Whether the views draw without compositing: on a machine without a GPU, where compositing
// runs OpenGL on the CPU (see WindowSetup::without_compositing), except under WebDriver, whose
// screenshots wait for a composited frame and never come back without one.
bool draw_without_compositing(bool automation) { return !automation && !has_render_node(); }

// WebKit probes OpenGL (on the CPU, llvmpipe) while its first web context is made, even when
// no view will composite, unless WEBKIT_DISABLE_COMPOSITING_MODE is set when it looks: that
// probe took 70 to 190 ms (median 140 ms over 7 starts) of a start of about 600 ms here, and
// 1 ms when skipped. The variable is set for the context's making only, so that the web
// processes and the programs the application starts do not inherit it, and a value the user
// set is left alone.
class CompositingProbeSkipped {
 public:
  explicit CompositingProbeSkipped(bool skip)
      : set_(skip && g_getenv(kVariable) == nullptr && g_setenv(kVariable, "1", FALSE)) {}
  CompositingProbeSkipped(const CompositingProbeSkipped&) = delete;
  CompositingProbeSkipped& operator=(const CompositingProbeSkipped&) = delete;
  ~CompositingProbeSkipped() {
    if (set_) g_unsetenv(kVariable);
  }

 private:
  static constexpr const char* kVariable = "WEBKIT_DISABLE_COMPOSITING_MODE";
  const bool set_;
};

// Only drops the reference: the connection is GIO's shared one, which the application's
// registration already holds by the time the loop runs this.
void on_bus_connected(GObject*, GAsyncResult* result, gpointer) {
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> connection = adopt(g_bus_get_finish(result, &raw));
  GErrorPtr error(raw);  // a failure is reported where the registration needs the bus
}

class NativeRuntime final : public Runtime {
 public:
  explicit NativeRuntime(AppSpec spec) : spec_(std::move(spec)), ui_(UiThread::create_here()) {}
  ~NativeRuntime() override { teardown(); }

  Result<void> start();
  AppHandle handle() const override { return app_; }
  int run(std::function<void(const AppHandle&, RunEvent)> on_event) override;

 private:
  Result<void> build_primary();
  void teardown();
  [[noreturn]] static void end_now(int code);
  static void on_activate(GApplication*, gpointer self);
  static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self);
  static void on_theme(GObject*, GParamSpec*, gpointer self);
  static void on_open_page(GSimpleAction*, GVariant* parameter, gpointer self);

  AppSpec spec_;
  std::shared_ptr<UiThread> ui_;
  std::shared_ptr<NativeApp> app_;
  GObjectPtr<GApplication> application_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<GMenuModel> menu_;
  GObjectPtr<GSimpleActionGroup> app_actions_;  // "app.*" of every window
  std::vector<std::string> command_line_;
  std::optional<std::filesystem::path> executable_;  // as installed when the process started
  bool remote_ = false;
  bool activated_ = false;
  bool torn_down_ = false;
};

Result<void> NativeRuntime::start() {
  command_line_ = own_command_line();
  executable_ = installed_executable();
  if (!spec_.workers) spec_.workers = std::make_shared<Workers>();
  app_ = std::make_shared<NativeApp>(spec_.info, spec_.trusted_origins, ui_, spec_.workers);

  static std::once_flag named;
  std::call_once(named, [&] { g_set_application_name(spec_.info.name.c_str()); });

  // The command line goes to the running instance, which takes a launch's arguments (deep
  // links) and then activates as for a plain relaunch.
  const auto flags = static_cast<GApplicationFlags>(
      G_APPLICATION_HANDLES_COMMAND_LINE | (standalone() ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS));
  // A plain GApplication, not a GtkApplication: the single-instance name and the actions are
  // all this needs, and GtkApplication's start-up (session-manager and portal proxies, each a
  // round trip on the session bus) cost about 25 ms before the first page could be asked for.
  application_ = adopt(g_application_new(spec_.info.identifier.c_str(), flags));
  GError* raw = nullptr;
  const bool registered = g_application_register(application_.get(), nullptr, &raw);
  GErrorPtr error(raw);
  if (!registered) {
    return Err("cannot register the application '" + spec_.info.identifier +
               "' on the session bus: " + (error ? error->message : "unknown error"));
  }
  remote_ = g_application_get_is_remote(application_.get()) != FALSE;
  if (remote_) return {};  // the running instance does the work
  return build_primary();
}

Result<void> NativeRuntime::build_primary() {
  auto data_dir = app_->data_dir();
  if (!data_dir) return Err(data_dir.error());
  const std::filesystem::path webkit_dir = *data_dir / "webkit";
  GObjectPtr<WebKitWebsiteDataManager> data_manager =
      adopt(webkit_website_data_manager_new("base-data-directory", (webkit_dir / "data").c_str(),  //
                                            "base-cache-directory", (webkit_dir / "cache").c_str(),  //
                                            nullptr));
  const bool automation = started_by_webdriver(process_environment());
  const bool without_compositing = draw_without_compositing(automation);
  {
    const CompositingProbeSkipped skipped(without_compositing);
    context_ = adopt(webkit_web_context_new_with_website_data_manager(data_manager.get()));
  }

  for (auto& [scheme, handler] : spec_.schemes) register_scheme(context_.get(), scheme, handler, app_, ui_);

  g_signal_connect(context_.get(), "download-started", G_CALLBACK(&NativeWindow::on_download_started), nullptr);
  menu_ = make_app_menu(spec_.info.name);
  app_actions_ = make_app_actions(app_.get());

  WindowSetup setup;
  setup.app_actions = G_ACTION_GROUP(app_actions_.get());
  setup.context = context_.get();
  setup.menu = menu_.get();
  setup.rules = WindowRules{spec_.trusted_origins, spec_.devtools};
  setup.on_message = spec_.on_message;
  setup.opener = spec_.opener;
  setup.app = app_;
  setup.automation = automation;
  setup.without_compositing = without_compositing;
  setup.use_builtin_pages = spec_.use_builtin_pages;

  // With the first window's controls, off the first page's path: the icons travel to the
  // display server as one property of some 330 KB.
  setup.after_first_load = [icons = std::make_shared<std::vector<Bytes>>(std::move(spec_.icons))] {
    if (icons->empty()) return;
    set_default_window_icons(*icons);
    icons->clear();
  };
  std::vector<std::shared_ptr<NativeWindow>> windows;
  for (const WindowConfig& config : spec_.windows) {
    setup.config = config;
    windows.push_back(NativeWindow::create(setup, ui_));
  }
  app_->attach(application_.get(), std::move(windows));
  // Windows do not keep a plain GApplication running; the loop ends only through quit.
  g_application_hold(application_.get());

  if (automation) {
    std::weak_ptr<NativeApp> weak = app_;
    enable_automation(context_.get(), spec_.info, [weak, main = spec_.main_window]() -> WebKitWebView* {
      auto app = weak.lock();
      if (!app) return nullptr;
      std::vector<std::string> labels;
      for (const auto& window : app->windows()) labels.push_back(window->label());
      const auto index = automation_window(labels, main);
      return index ? app->windows()[*index]->web_view() : nullptr;
    });
  }

  // What a notification's click asks for; on the application itself, where the notification
  // service finds it.
  GObjectPtr<GSimpleAction> open_page = adopt(g_simple_action_new("open-page", G_VARIANT_TYPE_STRING));
  g_signal_connect(open_page.get(), "activate", G_CALLBACK(c_callback<&on_open_page>), this);
  g_action_map_add_action(G_ACTION_MAP(application_.get()), G_ACTION(open_page.get()));

  g_signal_connect(application_.get(), "activate", G_CALLBACK(c_callback<&on_activate>), this);
  g_signal_connect(application_.get(), "command-line", G_CALLBACK(c_callback<&on_command_line>), this);
  GtkSettings* settings = gtk_settings_get_default();
  g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(c_callback<&on_theme>), this);
  g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(c_callback<&on_theme>), this);
  return {};
}

void NativeRuntime::on_activate(GApplication*, gpointer data) {
  auto* self = static_cast<NativeRuntime*>(data);
  if (self->activated_) {
    self->app_->deliver(RunEvent::reopen);
    return;
  }
  self->activated_ = true;
  for (std::size_t i = 0; i < self->spec_.windows.size(); ++i) {
    const WindowConfig& config = self->spec_.windows[i];
    const auto& window = self->app_->windows()[i];
    if (!config.visible) continue;
    if (config.focused) {
      gtk_window_present(GTK_WINDOW(window->widget()));
    } else {
      gtk_widget_show(window->widget());
    }
  }
  if (self->spec_.setup) self->spec_.setup(self->app_);
  self->app_->deliver(RunEvent::ready);
}

int NativeRuntime::on_command_line(GApplication* application, GApplicationCommandLine* command_line, gpointer data) {
  auto* self = static_cast<NativeRuntime*>(data);
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> arguments;
  for (gint i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  g_strfreev(argv);
  if (self->spec_.on_launch) self->spec_.on_launch(self->app_, arguments, /*first=*/!self->activated_);
  g_application_activate(application);
  return 0;
}

void NativeRuntime::on_open_page(GSimpleAction*, GVariant* parameter, gpointer data) {
  auto* self = static_cast<NativeRuntime*>(data);
  if (!self->spec_.on_open_page || parameter == nullptr) return;
  self->spec_.on_open_page(self->app_, g_variant_get_string(parameter, nullptr));
}

void NativeRuntime::on_theme(GObject*, GParamSpec*, gpointer data) {
  for (const auto& window : static_cast<NativeRuntime*>(data)->app_->windows()) window->emit_theme_changed();
}

int NativeRuntime::run(std::function<void(const AppHandle&, RunEvent)> on_event) {
  if (torn_down_) return 1;
  GApplication* application = application_.get();
  // GApplication reads options of its own from the command line; the others stay as they are.
  std::vector<char*> argv;
  for (std::string& argument : command_line_) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(argv.size() - 1);
  if (remote_) {
    // Hands the command line to the running instance, which takes its arguments and sees
    // RunEvent::reopen; gives the status it answers with.
    return g_application_run(application, argc, argv.data());
  }
  app_->set_run_handler(std::move(on_event));
  const int status = g_application_run(application, argc, argv.data());
  const bool restart = app_->restart_requested();
  const int code = status != 0 ? status : app_->exit_code();
  teardown();
  // Before a relaunch too: its exec ends every thread, but queued file work must land first.
  const bool stopped = spec_.workers->shutdown(Workers::kQuitLimit, Workers::kMustFinishLimit);
  if (restart) {
    // GApplication gives its bus name up when it is finalised; asking again makes sure the
    // name is free before the relaunched image registers it.
    if (!standalone()) release_bus_name(spec_.info.identifier);
    auto relaunched = relaunch(relaunch_program(executable_), command_line_);  // returns only on failure
    std::fprintf(stderr, "%s\n", relaunched.error().c_str());
    return 1;
  }
  if (!stopped) end_now(code);
  return code;
}

void NativeRuntime::end_now(int code) {
  // A job still waits on something that cannot be cancelled (a D-Bus call, a disk). The files
  // it could lose are written already; ending now keeps the quit prompt and keeps static
  // destructors from running under the job's feet.
  std::fputs("quitting with background work still running\n", stderr);
  std::fflush(nullptr);
  std::_Exit(code);
}

void NativeRuntime::teardown() {
  if (torn_down_) return;
  torn_down_ = true;
  if (application_) {
    g_signal_handlers_disconnect_by_data(application_.get(), this);
    g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), this);
    if (app_actions_) remove_app_actions(app_actions_.get());
  }
  if (app_) {
    for (const auto& window : app_->windows()) window->teardown();
    app_->detach();
  }
  ui_->close();
  // Let WebKit and GTK finish what the destroyed widgets left queued.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  context_.reset();
  menu_.reset();
  app_actions_.reset();
  application_.reset();
}

}  // namespace

Result<std::unique_ptr<Runtime>> build(AppSpec spec) {
  // Before WebKit reads them: a release build offers its pages to no remote inspector.
  for (const std::string& name : inspector_variables_to_clear(spec.devtools)) g_unsetenv(name.c_str());
  name_program(spec.info);
  // The session bus is connected on GIO's worker while GTK starts rather than after it: the
  // registration of the application's name then finds the connection made.
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, c_callback<&on_bus_connected>, nullptr);
  if (!gtk_init_check(nullptr, nullptr)) {
    return Err("cannot start the user interface: no display could be opened (is DISPLAY or WAYLAND_DISPLAY set?)");
  }
  // Benchmarks only (TESSALINE_LOOP_PROBE): from here on, as in the bench's baseline program.
  tessaline_loop_probe_start();
  if (!g_application_id_is_valid(spec.info.identifier.c_str())) {
    return Err("'" + spec.info.identifier + "' is not a valid application identifier");
  }
  auto runtime = std::make_unique<NativeRuntime>(std::move(spec));
  if (auto started = runtime->start(); !started) return Err(started.error());
  return std::unique_ptr<Runtime>(std::move(runtime));
}

}  // namespace tessaline::platform::gtk
