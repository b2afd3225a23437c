// The system opener on Linux: GIO's default handler for a URI, started without waiting for
// it. GIO looks the handler up in the desktop's MIME associations (xdg-open's database).
#include <gio/gio.h>

#include <memory>
#include <string>

#include "platform/linux/gobject_ptr.h"
#include "platform/opener.h"

namespace tessaline::platform {
namespace {

class GioOpener final : public SystemOpener {
 public:
  Result<void> open(std::string_view target) override {
    if (target.empty()) return Err("nothing to open");
    std::string uri(target);
    if (uri.front() == '/') {
      glib::GCharPtr converted(g_filename_to_uri(uri.c_str(), nullptr, nullptr));
      if (!converted) return Err("cannot open " + uri + ": not a valid path");
      uri = converted.get();
    }
    GError* raw = nullptr;
    // Looks the handler up and spawns it; the handler itself runs on its own.
    const gboolean started = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
    glib::GErrorPtr error(raw);
    if (!started) return Err("cannot open " + uri + ": " + (error ? error->message : "no handler"));
    return {};
  }
};

}  // namespace

std::shared_ptr<SystemOpener> system_opener() {
  static const auto opener = std::make_shared<GioOpener>();
  return opener;
}

}  // namespace tessaline::platform
