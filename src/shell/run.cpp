// run() on the GTK backend; the only shell file that knows which backend it runs on.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credential_store.h"
#include "platform/gtk/clipboard.h"
#include "platform/gtk/gtk_runtime.h"
#include "platform/gtk/native_dialogs.h"
#include "platform/linux/data_dir.h"
#include "platform/linux/private_programs.h"
#include "platform/login_items.h"
#include "platform/linux/status_notifier_item.h"
#include "platform/opener.h"
#include "shell/bundle_config.h"
#include "shell/desktop_settings.h"
#include "shell/notifications.h"
#include "shell/preferences.h"
#include "shell/startup.h"
#include "shell/update_checks.h"
#include "support/log.h"
#include "support/process.h"
#include "support/workers.h"

const tessaline::EmbeddedTable& builtin_dashboard();
const tessaline::EmbeddedTable& app_icons();

namespace tessaline {
namespace {

// Start-up measurements watch two files, each written once, and nothing is observed when
// their variables are unset:
//   TESSALINE_READY_FILE  when the dashboard's first command has been answered;
//   TESSALINE_DRAWN_FILE  when the dashboard says that its first view shows this run's answers:
//                         it emits kDrawnEvent two animation frames after filling it in, through
//                         core:event:emit, which every dashboard page may call already.
constexpr std::string_view kDrawnEvent = "dashboard-drawn";

// Writes the file named by `variable` once, with `line`; empty when the variable is unset.
std::function<void(std::string_view line)> once_file_writer(const char* variable) {
  const char* path = std::getenv(variable);
  if (path == nullptr || *path == '\0') return {};
  auto written = std::make_shared<std::atomic<bool>>(false);
  return [path = std::string(path), written](std::string_view line) {
    if (written->exchange(true)) return;
    if (std::FILE* f = std::fopen(path.c_str(), "w")) {
      std::fprintf(f, "%.*s\n", static_cast<int>(line.size()), line.data());
      std::fclose(f);
    }
  };
}

bool is_drawn_event(std::string_view command, const Json& args) {
  if (command != "core:event:emit") return false;
  const auto event = args.find("event");
  return event != args.end() && event->is_string() && event->get_ref<const std::string&>() == kDrawnEvent;
}

// The application icon in the bundle's sizes, rendered from the logo at build time. The
// larger ones serve window switchers and high-density displays.
std::vector<Bytes> window_icons() {
  const AssetTable icons(app_icons());
  std::vector<Bytes> images;
  for (const char* name : {"32x32.png", "128x128.png", "128x128@2x.png"}) {
    if (auto icon = icons.lookup(name)) images.push_back(std::move(icon->bytes));
  }
  return images;
}

// Where the launchd stand-in installed with the application keeps its state: it changes
// whenever a job is loaded, starts, ends or is booted out, so the live status asks launchctl
// then rather than every few seconds (the stand-in's own rule: $XDG_RUNTIME_DIR when absolute,
// else ~/.local/state).
std::optional<std::filesystem::path> launchd_stand_in_state(const Environment& env) {
  const auto runtime = env.get("XDG_RUNTIME_DIR");
  if (runtime && !runtime->empty() && runtime->front() == '/') {
    return std::filesystem::path(*runtime) / "tessaline-launchctl";
  }
  const auto home = env.get("HOME");
  if (home && !home->empty() && home->front() == '/') {
    return std::filesystem::path(*home) / ".local" / "state" / "tessaline-launchctl";
  }
  return std::nullopt;
}

// Benchmarks only: TESSALINE_BENCH_STATUS_OFF=1 builds the application without the daemon's
// live status, the baseline its idle cost is measured against.
std::shared_ptr<daemon_manager::StatusWatcher> live_daemon_status(std::shared_ptr<const daemon_manager::Host> host) {
  const char* off = std::getenv("TESSALINE_BENCH_STATUS_OFF");
  if (off != nullptr && std::string_view(off) == "1") return nullptr;
  return std::make_shared<daemon_manager::StatusWatcher>(std::move(host), daemon_manager::StatusWatchTiming{},
                                                         launchd_stand_in_state);
}

// The panel's icon, drawn from the application's own icon in every size the build renders.
std::unique_ptr<platform::StatusIcon> panel_icon(const platform::AppHandle& app) {
  const AssetTable icons(app_icons());
  std::vector<Bytes> images;
  for (const char* name : {"32x32.png", "128x128.png"}) {
    if (auto icon = icons.lookup(name)) images.push_back(std::move(icon->bytes));
  }
  return platform::status_notifier_item({app->info().identifier, app->info().name, std::move(images)});
}

}  // namespace

int run() {
  // First, while this is the only thread: later reads of the environment (every program the
  // daemon manager starts) find the application's own launchctl.
  platform::put_private_programs_first_on_path();
  log::configure_from_env();
  // Every background thread of the run; the runtime stops them before run() returns, and the
  // probing of the origins ends early at a quit with them.
  const auto workers = std::make_shared<Workers>();
  // The settings file is read while the web view starts: the window's placement needs it. The
  // origins, when it gives none, are probed once the dashboard has been answered (below).
  config::ConfigStore& settings = desktop_config(workers->stop_token());
  workers->submit(Lane::waits, [&settings] { settings.load(); });
  static SystemProcessRunner runner;
  static const std::shared_ptr<platform::CredentialStore> credentials = platform::secret_service_store();
  static const std::shared_ptr<platform::SystemOpener> opener = platform::system_opener();
  const auto daemon_host = std::make_shared<const daemon_manager::Host>(daemon_manager::Host{
      .runner = runner, .credentials = *credentials, .opener = *opener, .stop = workers->stop_token()});
  ShellServices services{settings, std::make_shared<WindowGeometryKeeper>(settings, AUTH_COMPACT_MODE),
                         AUTH_COMPACT_MODE,
                         dashboard_update_settings(),
                         daemon_host,
                         platform::gtk::native_dialogs(),
                         live_daemon_status(daemon_host)};
  services.login_items = platform::system_login_items(app_info());
  services.clipboard = platform::gtk::system_clipboard();

  static const AssetTable builtin(builtin_dashboard());
  // What the user is told through the desktop's notifications, and their say in it.
  services.preferences = std::make_shared<PreferenceStore>([]() -> Result<std::filesystem::path> {
    auto dir = platform::application_data_dir(app_info().identifier);
    if (!dir) return Err(dir.error());
    return *dir / kPreferencesFile;
  });
  services.notifier = std::make_shared<Notifier>(services.preferences);
  // A bundle that a check staged while nobody looks is worth a notification.
  services.updates.on_staged = [notifier = services.notifier](const platform::App& app, const std::string& version) {
    notifier->dashboard_staged(app, version);
  };
  services.app_update_check = updater_check(updater_settings(), app_info().version);
  services.check_for_updates = [updates = services.updates, check = services.app_update_check,
                                notifier = services.notifier](const platform::AppHandle& app) {
    check_for_updates_now(app, updates, check, notifier);
  };
  services.status_icon = panel_icon;

  // The first answer means the dashboard's first script runs: work that only slows its load
  // down may begin.
  auto answered = [ready_file = once_file_writer("TESSALINE_READY_FILE"),
                   drawn_file = once_file_writer("TESSALINE_DRAWN_FILE")](std::string_view command, const Json& args) {
    if (ready_file) ready_file(command);
    if (drawn_file && is_drawn_event(command, args)) drawn_file(kDrawnEvent);
    allow_origin_probes();
  };
  auto spec = make_app_spec(builtin, services, answered);
  if (!spec) {
    std::fprintf(stderr, "failed to build the application: %s\n", spec.error().c_str());
    return 101;
  }
  spec->icons = window_icons();
  spec->workers = workers;
  auto runtime = platform::gtk::build(std::move(*spec));
  if (!runtime) {
    std::fprintf(stderr, "failed to build the application: %s\n", runtime.error().c_str());
    return 101;
  }
  return (*runtime)->run([&services](const platform::AppHandle& app, platform::RunEvent event) {
    on_run_event(app, event, services);
  });
}

}  // namespace tessaline
