#include "platform/gtk/relaunch.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <chrono>
#include <thread>

#include <gio/gio.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/gobject_ptr.h"

namespace tessaline::platform::gtk {

std::vector<std::string> own_command_line() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    argv.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return argv;
}

void release_bus_name(const std::string& identifier) {
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  if (!bus) return;
  // The reply says whether the name was ours; either way it is free afterwards.
  GVariantPtr reply(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName",
                                                g_variant_new("(s)", identifier.c_str()), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
  g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
}

Result<void> relaunch(const std::filesystem::path& program, const std::vector<std::string>& argv) {
  if (argv.empty()) return Err("cannot restart: the command line is unknown");
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // The web processes of the ended loop exit once the web context is gone and GLib has passed
  // that on; reap them now, since the new image would never wait for them and they would stay
  // behind as zombies. Bounded: a child that does not end is left behind rather than the
  // restart hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t reaped = waitpid(-1, nullptr, WNOHANG);
    if (reaped < 0) break;  // no children left
    if (reaped > 0) continue;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The relaunched application is the user's, not WebDriver's.
  unsetenv("WEBKIT_INSPECTOR_SERVER");
  // Descriptors that libraries opened without close-on-exec (a random source, a socket) must
  // not live on in the new image.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  execv(program.c_str(), args.data());
  const std::string failed = os_error_text(errno);
  if (program != "/proc/self/exe") execv("/proc/self/exe", args.data());
  return Err("cannot restart " + program.native() + ": " + failed);
}

}  // namespace tessaline::platform::gtk
