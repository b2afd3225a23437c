// The file manager on Linux: whichever program owns org.freedesktop.FileManager1 on the
// session bus (the desktop's file manager, started by D-Bus activation when it is not running).
#include <gio/gio.h>

#include <memory>
#include <string>

#include "platform/file_manager.h"
#include "platform/linux/gobject_ptr.h"

namespace tessaline::platform {
namespace {

using glib::adopt;
using glib::GCharPtr;
using glib::GErrorPtr;
using glib::GObjectPtr;
using glib::GVariantPtr;

// Long enough for a file manager that D-Bus has to start first; a request that takes longer
// is given up and the caller shows the folder its own way.
constexpr int kShowItemTimeoutMs = 10'000;

class SessionFileManager final : public FileManager {
 public:
  Result<void> show_item(const std::filesystem::path& path) override {
    GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    if (!uri) return Err("cannot show " + path.string() + ": not an absolute path");
    GError* raw = nullptr;
    GObjectPtr<GDBusConnection> bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    GErrorPtr bus_error(raw);
    if (!bus) return Err(std::string("no session bus: ") + (bus_error ? bus_error->message : "unknown error"));
    const gchar* uris[] = {uri.get(), nullptr};
    // Without a startup notification id: the file manager raises its window as it sees fit.
    raw = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.FileManager1",
                                                  "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                                  "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kShowItemTimeoutMs, nullptr, &raw));
    GErrorPtr error(raw);
    if (!reply) {
      return Err("the file manager did not show " + path.string() + ": " + (error ? error->message : "no answer"));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<FileManager> session_file_manager() {
  static const auto manager = std::make_shared<SessionFileManager>();
  return manager;
}

}  // namespace tessaline::platform
