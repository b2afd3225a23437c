#include "platform/gtk/identity.h"

#include <gtk/gtk.h>

#include "platform/linux/gobject_ptr.h"
#include "support/log.h"

namespace tessaline::platform::gtk {
namespace {

GObjectPtr<GdkPixbuf> decode_png(const Bytes& png) {
  GObjectPtr<GdkPixbufLoader> loader = adopt(gdk_pixbuf_loader_new());
  GError* raw = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &raw) != FALSE;
  // Closed in every case: a loader finalised while open complains on standard error.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &raw : nullptr) != FALSE;
  GErrorPtr error(raw);
  GdkPixbuf* image = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (image == nullptr) {
    log::warn(log::target::shell, "left out a window icon that does not decode: {}",
              error ? error->message : "no image");
    return nullptr;
  }
  return retain(image);
}

}  // namespace

void name_program(const AppInfo& info) {
  g_set_prgname(info.identifier.c_str());
  // GDK's own set-up derives the class from the program name, so it runs first; the display,
  // whose leader window takes the class too, is opened after this.
  gtk_parse_args(nullptr, nullptr);
  gdk_set_program_class(info.name.c_str());
}

void set_default_window_icons(const std::vector<Bytes>& pngs) {
  std::vector<GObjectPtr<GdkPixbuf>> images;
  for (const Bytes& png : pngs) {
    if (auto image = decode_png(png)) images.push_back(std::move(image));
  }
  if (images.empty()) return;
  GList* list = nullptr;
  for (const auto& image : images) list = g_list_append(list, image.get());
  // GTK keeps a copy of the list and a reference of its own to each image.
  gtk_window_set_default_icon_list(list);
  // A window realised before there was a default keeps none: it gets the list as its own.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    GtkWindow* window = GTK_WINDOW(l->data);
    GList* own = gtk_window_get_icon_list(window);
    if (own == nullptr && gtk_window_get_icon_name(window) == nullptr) gtk_window_set_icon_list(window, list);
    g_list_free(own);
  }
  g_list_free(toplevels);
  g_list_free(list);
}

}  // namespace tessaline::platform::gtk
