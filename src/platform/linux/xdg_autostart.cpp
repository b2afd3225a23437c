/*
 * Decides whether XDG autostart entries start a program at login, and turns them on or off.
 * AutostartPlaces::from resolves the user autostart folder and the system folders from the
 * environment. A user entry with the same file name overrides any system entry: autostart_enabled
 * checks the user entry first and falls back to the first system entry found. set_autostart only
 * ever writes or deletes the user entry, leaving system entries untouched. XdgLoginItems rebuilds
 * the places from its environment callback on every call.
 */
#include "platform/linux/xdg_autostart.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include <glib.h>

#include "platform/executable.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/linux/private_programs.h"
#include "support/files.h"

namespace tessaline::platform {
namespace {

namespace fs = std::filesystem;

// Passed to GLib as kGroup.data(), which works only because the literal behind the view is
// NUL-terminated.
constexpr std::string_view kGroup = "Desktop Entry";
// An autostart entry is a few hundred bytes; a bigger file is nothing we wrote.
constexpr std::size_t kEntryLimit = 64 * 1024;
constexpr std::string_view kAgentLoaderFile = "tessaline-launch-agents.desktop";

struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileFree>;

// A boolean key that is present and reads as a boolean; anything else is absent.
std::optional<bool> boolean_key(GKeyFile* file, const char* key) {
  // A missing key and a value that is not a boolean both set the error, so both come back as
  // nullopt; GErrorPtr frees the error either way.
  GError* raw = nullptr;
  const gboolean value = g_key_file_get_boolean(file, kGroup.data(), key, &raw);
  glib::GErrorPtr error(raw);
  if (error) return std::nullopt;
  return value != FALSE;
}

// The file's text; empty when it does not exist.
Result<std::optional<std::string>> read_entry(const fs::path& path) {
  // A missing file is an empty optional rather than an error; any other failure, including one
  // from the size limit, becomes an error naming the path.
  auto text = read_file_text(path, kEntryLimit);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().missing()) return std::optional<std::string>();
  return Err("read " + path.native() + ": " + text.error().text());
}

// The first system entry of that name, read; empty when none has it.
Result<std::optional<std::string>> system_entry(const AutostartPlaces& places, const AutostartEntry& entry) {
  // A read error in any folder stops the search instead of moving on to the next folder.
  for (const auto& dir : places.system_dirs) {
    auto text = read_entry(dir / entry.file_name);
    if (!text) return Err(text.error());
    // The first folder holding the file wins, even if its entry would not start.
    if (*text) return text;
  }
  return std::optional<std::string>();
}

// Desktop Entry string values: the escapes \s, \n, \t, \r and \\ (also \; in lists).
std::string escape_string_value(std::string_view text) {
  // Only backslash, newline, tab and carriage return are escaped; spaces and semicolons pass
  // unchanged. A newline becomes the two characters backslash and n.
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// A value such as Name= on one line, whatever the product name holds.
std::string line_value(std::string_view text) { return escape_string_value(text); }

// Written under the system entry's file name in the user folder, so it shadows that entry;
// Hidden=true makes autostart_entry_starts return false for it.
std::string hidden_override(const AutostartEntry& entry) {
  return "[Desktop Entry]\n"
         "# Turned off from the application's Settings; deleting this file turns it on again.\n"
         "Type=Application\n"
         "Name=" + line_value(entry.name) + "\n"
         "Hidden=true\n";
}

Result<void> write_user_entry(const AutostartPlaces& places, const AutostartEntry& entry, std::string_view text) {
  if (auto made = create_private_folders(places.user_dir); !made) {
    return Err("create " + places.user_dir.native() + ": " + made.error());
  }
  return atomic_replace(places.user_dir / entry.file_name, byte_view(text));
}

Result<void> delete_user_entry(const AutostartPlaces& places, const AutostartEntry& entry) {
  const fs::path path = places.user_dir / entry.file_name;
  // ENOENT counts as success, so turning an entry off when no user file exists, or twice in a row,
  // does not fail.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Err("delete " + path.native() + ": " + os_error_text(errno));
  }
  return {};
}

class XdgLoginItems final : public LoginItems {
 public:
  XdgLoginItems(AutostartEntry app, AutostartEntry agent, std::function<Environment()> environment)
      : app_(std::move(app)), agent_(std::move(agent)), environment_(std::move(environment)) {}

  Result<bool> enabled(LoginItem item) const override {
    // The places are resolved again on every call, so a change in the environment applies at once.
    auto places = AutostartPlaces::from(environment_());
    if (!places) return Err(places.error());
    return autostart_enabled(*places, entry(item));
  }

  Result<void> set_enabled(LoginItem item, bool enabled) override {
    auto places = AutostartPlaces::from(environment_());
    if (!places) return Err(places.error());
    return set_autostart(*places, entry(item), enabled);
  }

 private:
  // Any item other than app maps to the agent entry.
  const AutostartEntry& entry(LoginItem item) const { return item == LoginItem::app ? app_ : agent_; }

  AutostartEntry app_;
  AutostartEntry agent_;
  std::function<Environment()> environment_;
};

}  // namespace

Result<AutostartPlaces> AutostartPlaces::from(const Environment& env) {
  AutostartPlaces places;
  const auto config_home = env.get("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME is used only when it is absolute; an empty or relative value falls back to
  // HOME/.config.
  if (config_home && !config_home->empty() && config_home->front() == '/') {
    places.user_dir = fs::path(*config_home) / "autostart";
  } else {
    const auto home = env.get("HOME");
    if (!home || home->empty() || home->front() != '/') return Err(std::string("HOME is not set"));
    places.user_dir = fs::path(*home) / ".config" / "autostart";
  }
  std::string dirs = env.get("XDG_CONFIG_DIRS").value_or("");
  std::string_view rest = dirs;
  // Splits on colons and keeps only absolute parts, in order. For example "/a::rel:/b" gives
  // /a/autostart and /b/autostart.
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (!dir.empty() && dir.front() == '/') places.system_dirs.push_back(fs::path(dir) / "autostart");
  }
  // The default folder is added only when no usable folder was listed.
  if (places.system_dirs.empty()) places.system_dirs.push_back("/etc/xdg/autostart");
  return places;
}

bool autostart_entry_starts(std::string_view contents) {
  KeyFilePtr file(g_key_file_new());
  GError* raw = nullptr;
  // Text that does not parse counts as not starting.
  if (!g_key_file_load_from_data(file.get(), contents.data(), contents.size(), G_KEY_FILE_NONE, &raw)) {
    glib::GErrorPtr error(raw);
    return false;
  }
  if (!g_key_file_has_group(file.get(), kGroup.data())) return false;
  // Hidden=true turns the entry off. A missing X-GNOME-Autostart-enabled counts as on. An empty or
  // missing Exec never starts.
  if (boolean_key(file.get(), "Hidden").value_or(false)) return false;
  if (!boolean_key(file.get(), "X-GNOME-Autostart-enabled").value_or(true)) return false;
  glib::GCharPtr exec(g_key_file_get_string(file.get(), kGroup.data(), "Exec", nullptr));
  return exec != nullptr && *exec != '\0';
}

// Quotes the argument, puts a backslash before " ` $ and \, and doubles %. It then applies the
// string-value escapes, which doubles each backslash again. For example, /opt/a$b becomes
// "/opt/a\$b" and then "/opt/a\\$b", and 50% becomes 50%%.
std::string exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return escape_string_value(quoted);
}

std::string app_autostart_entry(std::string_view product, std::string_view icon, const fs::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + line_value(product) + "\n"
         "Comment=Starts " + line_value(product) + " when you log in\n"
         "Exec=" + exec_argument(program.native()) + "\n"
         "Icon=" + line_value(icon) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// Runs launchctl with bootstrap-login; NoDisplay keeps the entry out of menus.
std::string agent_loader_entry(std::string_view product, const fs::path& launchctl) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + line_value(product) + " launch agents\n"
         "Comment=Starts the background agents of " + line_value(product) + " that are set to run at login\n"
         "Exec=" + exec_argument(launchctl.native()) + " bootstrap-login\n"
         "NoDisplay=true\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-Phase=Applications\n";
}

Result<bool> autostart_enabled(const AutostartPlaces& places, const AutostartEntry& entry) {
  auto user = read_entry(places.user_dir / entry.file_name);
  if (!user) return Err(user.error());
  // When a user entry exists it decides on its own, whatever the system entry says.
  if (*user) return autostart_entry_starts(**user);
  auto system = system_entry(places, entry);
  if (!system) return Err(system.error());
  return *system && autostart_entry_starts(**system);
}

Result<void> set_autostart(const AutostartPlaces& places, const AutostartEntry& entry, bool enabled) {
  auto system = system_entry(places, entry);
  if (!system) return Err(system.error());
  // To turn on, the user entry is deleted if the system entry already starts; otherwise the
  // prepared copy is written. To turn off, a Hidden override is written if the system entry
  // starts; otherwise the user entry is deleted.
  const bool system_starts = *system && autostart_entry_starts(**system);
  if (enabled) {
    if (system_starts) return delete_user_entry(places, entry);
    // An empty enabled_copy means no program path was found, so the prepared reason is returned
    // instead of an entry.
    if (entry.enabled_copy.empty()) return Err(entry.missing_reason);
    return write_user_entry(places, entry, entry.enabled_copy);
  }
  if (system_starts) return write_user_entry(places, entry, hidden_override(entry));
  return delete_user_entry(places, entry);
}

std::shared_ptr<LoginItems> xdg_login_items(AutostartEntry app, AutostartEntry agent,
                                            std::function<Environment()> environment) {
  return std::make_shared<XdgLoginItems>(std::move(app), std::move(agent), std::move(environment));
}

std::shared_ptr<LoginItems> system_login_items(const AppInfo& info) {
  AutostartEntry app{.file_name = info.identifier + ".desktop", .name = info.name};
  // Without a known executable, turning the item on still works when a system entry starts it,
  // because only the user entry is deleted then.
  if (const auto program = installed_executable()) {
    // The application identifier serves both as the file name and as the Icon= value.
    app.enabled_copy = app_autostart_entry(info.name, info.identifier, *program);
  } else {
    app.missing_reason = "the application's own program file is not known";
  }
  AutostartEntry agent{.file_name = std::string(kAgentLoaderFile), .name = info.name + " launch agents"};
  if (const auto dir = private_program_dir()) {
    agent.enabled_copy = agent_loader_entry(info.name, *dir / "launchctl");
  } else {
    agent.missing_reason = "launchctl, which loads the agent at login, is not installed with the application";
  }
  // Environment::current is read on each call, through the callback.
  return xdg_login_items(std::move(app), std::move(agent), [] { return Environment::current(); });
}

}  // namespace tessaline::platform
