/*
 * Shows the application in a desktop panel through the StatusNotifierItem protocol on the session
 * bus, and serves its menu through the dbusmenu interface. The constructor turns the PNG icons
 * into three sets of ARGB pixmaps and then asks for the bus. Once connected, it exports both
 * interfaces, owns a per-process name and watches for the watcher. Registration happens once both
 * the name and a watcher are known, and the icon counts as shown once the watcher reports a host.
 * Each asynchronous answer carries a generation, so replies from before the watcher changed are
 * dropped.
 */
#include "platform/linux/status_notifier_item.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/linux/gobject_ptr.h"
#include "support/guard.h"
#include "support/log.h"

namespace tessaline::platform {
namespace {

using glib::adopt;
using glib::GErrorPtr;
using glib::GObjectPtr;
using glib::GVariantPtr;

// The watcher is reached at this well-known name, but every call goes to the unique name it had
// when it appeared, so that a replacement watcher is never mistaken for the old one.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
// The item is exported at kItemPath and the menu at kMenuPath; the item's Menu property points
// hosts at the menu's path.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// Parsed once in the constructor. connected() registers interfaces[0] at kItemPath and
// interfaces[1] at kMenuPath, so the two interface elements must stay in this order.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
    <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
  </interface>
</node>
)xml";

// The sizes a panel asks for, up to a high-density one; the host picks the nearest.
constexpr int kPixmapSizes[] = {16, 22, 24, 32, 48, 64};

// One image as the protocol carries it: ARGB32, not premultiplied, in network byte order.
struct Argb {
  // Width and height alike: every pixmap made here is square.
  int size = 0;
  std::vector<std::uint8_t> bytes;  // size * size * 4
};

// Feeds the whole PNG to a loader and closes it; if either step fails, the failure is logged and
// null is returned. The pixbuf belongs to the loader, so a reference of its own is taken before
// the loader is released on return.
GObjectPtr<GdkPixbuf> decode_png(const Bytes& png) {
  GObjectPtr<GdkPixbufLoader> loader = adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return nullptr;
  GError* raw = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &raw);
  GErrorPtr write_error(raw);
  // The GError out-argument must point to null before each call that may set it; the write error
  // is already owned by write_error.
  raw = nullptr;
  const bool closed = gdk_pixbuf_loader_close(loader.get(), &raw);
  GErrorPtr close_error(raw);
  if (!written || !closed) {
    // When both steps fail, the write error is the one reported.
    const GError* error = write_error ? write_error.get() : close_error.get();
    log::warn(log::target::shell, "status icon: an icon image does not decode: {}",
              error != nullptr ? error->message : "unknown error");
    return nullptr;
  }
  return glib::retain(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

// `size` x `size` from the smallest image at least that large (else the largest), scaled.
std::optional<Argb> render(const std::vector<GObjectPtr<GdkPixbuf>>& images, int size) {
  // Picks the smallest image that is at least `size` wide, else the widest one. For example, with
  // images 16, 32 and 128 and a size of 24, best moves from 16 to 32 and stays there. With a size
  // of 256 it moves to 32 and then to 128.
  GdkPixbuf* best = nullptr;
  for (const auto& image : images) {
    const int width = gdk_pixbuf_get_width(image.get());
    const int best_width = best != nullptr ? gdk_pixbuf_get_width(best) : 0;
    const bool larger_enough = width >= size && (best_width < size || width < best_width);
    const bool larger = best_width < size && width > best_width;
    if (best == nullptr || larger_enough || larger) best = image.get();
  }
  if (best == nullptr) return std::nullopt;
  // Scaled even when the chosen image already has the right size, so `out` is always read from a
  // fresh size x size pixbuf.
  GObjectPtr<GdkPixbuf> scaled = adopt(gdk_pixbuf_scale_simple(best, size, size, GDK_INTERP_HYPER));
  if (!scaled) return std::nullopt;
  // A pixbuf has three or four channels, and its rows may be padded past width * channels, so each
  // row is found by the stride rather than by the width.
  const int channels = gdk_pixbuf_get_n_channels(scaled.get());
  const bool alpha = gdk_pixbuf_get_has_alpha(scaled.get());
  const int stride = gdk_pixbuf_get_rowstride(scaled.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(scaled.get());
  Argb out{size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      std::uint8_t* q = &out.bytes[(static_cast<std::size_t>(y) * size + x) * 4];
      // The pixbuf stores R, G, B and optionally A, not premultiplied, like the protocol; only the
      // order changes, with alpha moved to the front. An image without alpha becomes fully opaque.
      q[0] = alpha ? p[3] : 0xff;
      q[1] = p[0];
      q[2] = p[1];
      q[3] = p[2];
    }
  }
  return out;
}

// Grey and see-through: the agent is not running. Still legible, since the menu behind it is
// how the window comes back.
Argb faded(Argb image) {
  // Each pixel becomes a weighted grey at three fifths of its opacity. For example, opaque pure
  // red (alpha 255, R 255) gives a grey of lround(76.5) = 77 and an alpha of 255 * 3 / 5 = 153.
  for (std::size_t i = 0; i < image.bytes.size(); i += 4) {
    std::uint8_t* q = &image.bytes[i];
    const auto grey = static_cast<std::uint8_t>(std::lround(0.30 * q[1] + 0.59 * q[2] + 0.11 * q[3]));
    q[0] = static_cast<std::uint8_t>(q[0] * 3 / 5);
    q[1] = q[2] = q[3] = grey;
  }
  return image;
}

// A red dot with a white rim in the lower right corner: something needs a look.
Argb badged(Argb image) {
  // The dot's radius is about a quarter of the side, but never below 3 pixels, and it sits against
  // the lower right edge. At 16 px the radius is 3.84, the centre is at 11.66 and the rim is 1 px;
  // at 64 px the radius is 15.36 and the rim 2.67 px.
  const double size = image.size;
  const double radius = std::max(3.0, size * 0.24);
  const double cx = size - radius - 0.5;
  const double cy = size - radius - 0.5;
  const double rim = std::max(1.0, size / 24.0);
  for (int y = 0; y < image.size; ++y) {
    for (int x = 0; x < image.size; ++x) {
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      // Coverage of the dot and of the rim around it, smoothed over one pixel.
      const double outer = std::clamp(radius + 0.5 - d, 0.0, 1.0);
      // Pixels wholly outside the dot keep the image's own colour and alpha.
      if (outer <= 0) continue;
      const double inner = std::clamp(radius - rim + 0.5 - d, 0.0, 1.0);
      // An inner coverage of 1 gives the red (0xd7, 0x26, 0x26); 0 gives the white rim, and values
      // in between blend the two across the rim's edge.
      const double r = inner * 0xd7 + (1 - inner) * 0xff;
      const double g = inner * 0x26 + (1 - inner) * 0xff;
      const double b = inner * 0x26 + (1 - inner) * 0xff;
      std::uint8_t* q = &image.bytes[(static_cast<std::size_t>(y) * image.size + x) * 4];
      // Source-over in straight alpha: the badge, at coverage `outer`, lies over the pixel at
      // alpha a0. The colours are weighted by their alphas and then divided by the result's alpha
      // a, which cannot be zero here because outer > 0.
      const double a0 = q[0] / 255.0;
      const double a = outer + a0 * (1 - outer);
      auto blend = [&](double top, std::uint8_t under) {
        return static_cast<std::uint8_t>(std::lround((top * outer + under * a0 * (1 - outer)) / a));
      };
      q[1] = blend(r, q[1]);
      q[2] = blend(g, q[2]);
      q[3] = blend(b, q[3]);
      q[0] = static_cast<std::uint8_t>(std::lround(a * 255));
    }
  }
  return image;
}

// a(iiay), floating reference sunk: owned by the caller.
GVariantPtr pixmap_variant(const std::vector<Argb>& images) {
  // Each image goes in as (width, height, bytes). An empty vector, as when no icon decoded, gives
  // an empty array, which hosts receive as having no pixmap.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const Argb& image : images) {
    // The bytes are copied into the variant, so `images` may go away once this returns.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, image.bytes.data(), image.bytes.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", image.size, image.size, bytes);
  }
  // The builder's result is floating; sinking it makes this pointer the owner, so the member can
  // be handed out again and again with g_variant_ref.
  return GVariantPtr(g_variant_ref_sink(g_variant_builder_end(&builder)));
}

// Cancellation comes only from the destructor, so a callback that sees it returns before casting
// its data back to an object that may already be gone.
bool cancelled(const GError* error) {
  return error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// Exports the item and the menu on one connection. It reads state() and menu() whenever a host
// asks, signals hosts from the state_changed and menu_changed overrides, and reports back through
// set_shown, activated and click.
class StatusNotifierItem final : public StatusIcon {
 public:
  explicit StatusNotifierItem(StatusNotifierIdentity identity);
  ~StatusNotifierItem() override;
  // Not copyable, because `this` is given to GLib as the data of every callback and registration.
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

 protected:
  void state_changed() override;
  void menu_changed() override;

 private:
  // Runs once, from on_bus, with the session connection; every later step needs what it sets up.
  void connected(GDBusConnection* connection);
  void try_register();
  void ask_for_host();
  void emit(const char* path, const char* interface, const char* signal, GVariant* parameters);

  // Each returns a new floating value, or an added reference to a member, for GDBus to consume;
  // null stands for a name that is not known.
  GVariant* item_property(std::string_view name) const;
  GVariant* menu_property(std::string_view name) const;
  GVariant* item_properties(std::int32_t id, GVariant* names) const;
  GVariant* layout(std::int32_t parent, GVariant* names) const;
  // Each answers `invocation` as its last step and gives what is to happen once it is answered.
  std::function<void()> item_call(std::string_view method, GDBusMethodInvocation* invocation);
  std::function<void()> menu_call(std::string_view method, GVariant* parameters, GDBusMethodInvocation* invocation);
  std::function<void()> menu_events(std::vector<std::pair<std::int32_t, std::string>> events);

  static void on_bus(GObject*, GAsyncResult* result, gpointer self);
  static void on_method(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                                   const gchar* property, GError** error, gpointer self);
  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer self);
  static void on_name_lost(GDBusConnection*, const gchar*, gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self);
  static void on_watcher_signal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                                const gchar* signal, GVariant*, gpointer self);
  static void on_registered(GObject* source, GAsyncResult* result, gpointer self);
  static void on_host_property(GObject* source, GAsyncResult* result, gpointer self);

  const StatusNotifierIdentity identity_;
  // Made unique per process by its pid, since connected() owns it with DO_NOT_QUEUE and a taken
  // name is simply lost.
  const std::string bus_name_;
  // Built once in the constructor, one array per look, and handed out by reference in
  // item_property.
  GVariantPtr normal_;
  GVariantPtr faded_;
  GVariantPtr badged_;
  // Shared by every asynchronous call; cancelling it in the destructor is what lets late answers
  // leave the object alone.
  GObjectPtr<GCancellable> cancellable_ = adopt(g_cancellable_new());
  // Null until on_bus delivers a connection; emit relies on that to stay silent beforehand.
  GObjectPtr<GDBusConnection> connection_;
  struct NodeInfoUnref {
    void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
  };
  std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> node_;
  // Zero means not registered or subscribed, and the destructor undoes only the ids that are not
  // zero.
  guint item_object_ = 0;
  guint menu_object_ = 0;
  guint own_id_ = 0;
  guint watch_id_ = 0;
  guint signal_id_ = 0;
  // try_register needs this, a watcher owner and a connection all at once; whichever of them
  // arrives last starts the registration.
  bool name_acquired_ = false;
  std::string watcher_owner_;  // the watcher's unique name while there is one
  // True only after the current watcher accepted a registration made in the current generation.
  bool registered_ = false;
  // Bumped whenever the watcher comes or goes: an answer to an older attempt is ignored.
  std::uint64_t generation_ = 0;
  // Starts at 1 and goes up with each menu change; GetLayout returns it and LayoutUpdated
  // announces it.
  std::uint32_t revision_ = 1;
};

StatusNotifierItem::StatusNotifierItem(StatusNotifierIdentity identity)
    : identity_(std::move(identity)),
      bus_name_("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1") {
  // A PNG that does not decode is skipped. If none decodes, render yields nothing for any size and
  // all three arrays stay empty.
  std::vector<GObjectPtr<GdkPixbuf>> images;
  for (const Bytes& png : identity_.icons) {
    if (auto image = decode_png(png)) images.push_back(std::move(image));
  }
  // Each size is rendered once, and the faded and badged copies are made from it, so the three
  // arrays hold the same sizes in the same order.
  std::vector<Argb> normal, fade, badge;
  for (const int size : kPixmapSizes) {
    if (auto image = render(images, size)) {
      fade.push_back(faded(*image));
      badge.push_back(badged(*image));
      // Moved last, since faded() and badged() each take their copy first.
      normal.push_back(std::move(*image));
    }
  }
  normal_ = pixmap_variant(normal);
  faded_ = pixmap_variant(fade);
  badged_ = pixmap_variant(badge);

  // If the description does not parse, the constructor returns before asking for the bus, and the
  // icon never appears.
  GError* raw = nullptr;
  node_.reset(g_dbus_node_info_new_for_xml(kIntrospection, &raw));
  GErrorPtr error(raw);
  if (!node_) {
    // A constant: a failure is a fault of this build.
    log::error(log::target::shell, "status icon: bad interface description: {}", error ? error->message : "?");
    return;
  }
  // `this` goes to GLib here; cancellable_ lets on_bus find out that the object was destroyed
  // before the answer came.
  g_bus_get(G_BUS_TYPE_SESSION, cancellable_.get(), &StatusNotifierItem::on_bus, this);
}

// The cancellation comes first so that pending callbacks see it. The name, the watch, the
// subscription and both objects are released while connection_ is still held, and the connection
// itself goes with the members afterwards.
StatusNotifierItem::~StatusNotifierItem() {
  // Answers still on their way see the cancellation and leave this object alone.
  g_cancellable_cancel(cancellable_.get());
  if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
  if (own_id_ != 0) g_bus_unown_name(own_id_);
  if (connection_) {
    if (signal_id_ != 0) g_dbus_connection_signal_unsubscribe(connection_.get(), signal_id_);
    if (item_object_ != 0) g_dbus_connection_unregister_object(connection_.get(), item_object_);
    if (menu_object_ != 0) g_dbus_connection_unregister_object(connection_.get(), menu_object_);
  }
}

// Owns the connection, or the error, from the start, so both are released on every return.
void StatusNotifierItem::on_bus(GObject*, GAsyncResult* result, gpointer data) {
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> connection = adopt(g_bus_get_finish(result, &raw));
  GErrorPtr error(raw);
  if (cancelled(error.get())) return;
  (void)guarded("the status icon's bus connection", [&] {
    auto* self = static_cast<StatusNotifierItem*>(data);
    if (!connection) {
      log::warn(log::target::shell, "status icon: no session bus: {}", error ? error->message : "unknown error");
      return;
    }
    self->connected(connection.get());
  });
}

// The connection gets a reference of its own, since the object keeps using it after this callback
// returns.
void StatusNotifierItem::connected(GDBusConnection* connection) {
  connection_ = glib::retain(connection);
  // One vtable serves both objects; on_method and on_get_property tell the two apart by interface
  // name.
  static const GDBusInterfaceVTable vtable = {&StatusNotifierItem::on_method, &StatusNotifierItem::on_get_property,
                                              nullptr, {}};
  GError* raw = nullptr;
  item_object_ = g_dbus_connection_register_object(connection, kItemPath, node_->interfaces[0], &vtable, this,
                                                   nullptr, &raw);
  GErrorPtr item_error(raw);
  raw = nullptr;
  menu_object_ = g_dbus_connection_register_object(connection, kMenuPath, node_->interfaces[1], &vtable, this,
                                                   nullptr, &raw);
  GErrorPtr menu_error(raw);
  // If either export fails, nothing further is set up: no name is owned and no registration is
  // tried, and the destructor unregisters whichever object did get exported.
  if (item_object_ == 0 || menu_object_ == 0) {
    const GError* error = item_error ? item_error.get() : menu_error.get();
    log::warn(log::target::shell, "status icon: cannot offer its objects: {}", error ? error->message : "?");
    return;
  }
  // The subscription matches any sender on the watcher's interface and path; on_watcher_signal
  // keeps only what the current watcher sends.
  signal_id_ = g_dbus_connection_signal_subscribe(connection, nullptr, kWatcherInterface, nullptr, kWatcherPath,
                                                  nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                  &StatusNotifierItem::on_watcher_signal, this, nullptr);
  // With DO_NOT_QUEUE, a name held by someone else calls on_name_lost at once instead of leaving
  // the item waiting in a queue.
  own_id_ = g_bus_own_name_on_connection(connection, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                         &StatusNotifierItem::on_name_acquired, &StatusNotifierItem::on_name_lost,
                                         this, nullptr);
  // When the watcher is already running, on_watcher_appeared reports its unique owner soon after
  // this call.
  watch_id_ = g_bus_watch_name_on_connection(connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             &StatusNotifierItem::on_watcher_appeared,
                                             &StatusNotifierItem::on_watcher_vanished, this, nullptr);
}

// The name and the watcher can arrive in either order, so both callbacks try to register, and
// try_register waits until it has both.
void StatusNotifierItem::on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
  (void)guarded("the status icon's bus name", [&] {
    auto* self = static_cast<StatusNotifierItem*>(data);
    self->name_acquired_ = true;
    self->try_register();
  });
}

// Also reached when the name could not be taken at all. The generation goes up so that an answer
// to a registration made under the name is dropped.
void StatusNotifierItem::on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
  (void)guarded("the status icon's bus name", [&] {
    auto* self = static_cast<StatusNotifierItem*>(data);
    if (self->name_acquired_ || self->connection_) {
      log::warn(log::target::shell, "status icon: the bus name {} is not ours", self->bus_name_);
    }
    self->name_acquired_ = false;
    self->registered_ = false;
    ++self->generation_;
    self->set_shown(false);
  });
}

// A new watcher does not know about the earlier registration. The higher generation makes any
// answer from the old one ignored, and registration starts again with the new one.
void StatusNotifierItem::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
  (void)guarded("the status icon's watcher", [&] {
    auto* self = static_cast<StatusNotifierItem*>(data);
    self->watcher_owner_ = owner;
    self->registered_ = false;
    ++self->generation_;
    self->try_register();
  });
}

// Without a watcher, no host can show the item, so it counts as not shown until a watcher appears
// and accepts it.
void StatusNotifierItem::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  (void)guarded("the status icon's watcher", [&] {
    auto* self = static_cast<StatusNotifierItem*>(data);
    self->watcher_owner_.clear();
    self->registered_ = false;
    ++self->generation_;
    self->set_shown(false);
  });
}

// The context of one asynchronous call: which attempt it belongs to. Allocated by GLib so that
// a call answered after the icon is gone frees it without touching the icon.
struct Attempt {
  // The object and the generation current when the call was made; an answer whose generation
  // differs belongs to an earlier watcher.
  StatusNotifierItem* self;
  std::uint64_t generation;
};

// Allocated with g_malloc so that the callbacks can free it with GFree before checking for
// cancellation, without touching `self`.
gpointer new_attempt(StatusNotifierItem* self, std::uint64_t generation) {
  auto* attempt = static_cast<Attempt*>(g_malloc(sizeof(Attempt)));
  *attempt = Attempt{self, generation};
  return attempt;
}

// Returns quietly until the name, the watcher and the connection are all present; the last of them
// to arrive calls again.
void StatusNotifierItem::try_register() {
  if (!name_acquired_ || watcher_owner_.empty() || !connection_) return;
  g_dbus_connection_call(connection_.get(), watcher_owner_.c_str(), kWatcherPath, kWatcherInterface,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, cancellable_.get(), &StatusNotifierItem::on_registered,
                         new_attempt(this, generation_));
}

// `attempt` is freed on every path, the cancelled one included.
void StatusNotifierItem::on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Attempt, glib::GFree> attempt(static_cast<Attempt*>(data));
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
  GErrorPtr error(raw);
  if (cancelled(error.get())) return;
  (void)guarded("the status icon's registration", [&] {
    StatusNotifierItem* self = attempt->self;
    // A stale answer, for example from a watcher that restarted while the call was on its way,
    // changes nothing.
    if (attempt->generation != self->generation_) return;
    if (!reply) {
      log::warn(log::target::shell, "status icon: the watcher refused it: {}", error ? error->message : "?");
      self->set_shown(false);
      return;
    }
    // The watcher has accepted the item, but the icon counts as shown only once a host is known to
    // draw it.
    self->registered_ = true;
    self->ask_for_host();
  });
}

// Reads the watcher's IsStatusNotifierHostRegistered property; the expected reply type makes GDBus
// reject a reply of any other shape.
void StatusNotifierItem::ask_for_host() {
  if (!registered_ || watcher_owner_.empty()) return;
  g_dbus_connection_call(connection_.get(), watcher_owner_.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties",
                         "Get", g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable_.get(),
                         &StatusNotifierItem::on_host_property, new_attempt(this, generation_));
}

void StatusNotifierItem::on_host_property(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Attempt, glib::GFree> attempt(static_cast<Attempt*>(data));
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
  GErrorPtr error(raw);
  if (cancelled(error.get())) return;
  (void)guarded("the status icon's host", [&] {
    StatusNotifierItem* self = attempt->self;
    // Dropped when the watcher changed or the registration was undone after this question was
    // asked.
    if (attempt->generation != self->generation_ || !self->registered_) return;
    // A watcher that cannot say is taken at its word that it shows what registers: it is
    // usually the panel itself.
    bool host = true;
    if (reply) {
      GVariant* raw_value = nullptr;
      g_variant_get(reply.get(), "(v)", &raw_value);
      const GVariantPtr value(raw_value);
      // A value that is not a boolean leaves `host` at true.
      if (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(value.get());
    }
    self->set_shown(host);
  });
}

// Only signals from the current watcher's unique name count. A host coming or going leads to
// asking the property again, rather than taking the signal's name as the answer.
void StatusNotifierItem::on_watcher_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                           const gchar* signal, GVariant*, gpointer data) {
  (void)guarded("the status icon's watcher", [&] {
    auto* self = static_cast<StatusNotifierItem*>(data);
    if (sender == nullptr || self->watcher_owner_ != sender) return;
    const std::string_view name(signal);
    if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered") self->ask_for_host();
  });
}

// Before the item is exported, there is no one to tell. A floating `parameters` would leak, so it
// is sunk and released here; otherwise the emit call consumes it.
void StatusNotifierItem::emit(const char* path, const char* interface, const char* signal, GVariant* parameters) {
  if (!connection_ || item_object_ == 0) {
    if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
    return;
  }
  g_dbus_connection_emit_signal(connection_.get(), nullptr, path, interface, signal, parameters, nullptr);
}

// These signals only prompt hosts to read the properties again; NewStatus carries the same text
// that the Status property gives.
void StatusNotifierItem::state_changed() {
  emit(kItemPath, kItemInterface, "NewIcon", nullptr);
  emit(kItemPath, kItemInterface, "NewAttentionIcon", nullptr);
  emit(kItemPath, kItemInterface, "NewToolTip", nullptr);
  const bool attention = state().look == StatusIconLook::attention;
  emit(kItemPath, kItemInterface, "NewStatus", g_variant_new("(s)", attention ? "NeedsAttention" : "Active"));
}

// A parent of 0 means that the whole menu changed; hosts then call GetLayout and receive the new
// revision.
void StatusNotifierItem::menu_changed() {
  ++revision_;
  emit(kMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", revision_, 0));
}

// Answers from the current state(), so a host that reads after state_changed sees the new look.
// Every icon name is empty, so hosts draw the pixmaps.
GVariant* StatusNotifierItem::item_property(std::string_view name) const {
  const StatusIconLook look = state().look;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(identity_.id.c_str());
  if (name == "Title") return g_variant_new_string(identity_.title.c_str());
  if (name == "Status") return g_variant_new_string(look == StatusIconLook::attention ? "NeedsAttention" : "Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (name == "IconPixmap") {
    // Hosts that ignore the attention status still show the mark.
    const GVariantPtr& icon = look == StatusIconLook::inactive ? faded_ : look == StatusIconLook::attention ? badged_
                                                                                                           : normal_;
    // The member keeps its own reference; GDBus receives an added one to release.
    return g_variant_ref(icon.get());
  }
  if (name == "AttentionIconPixmap") return g_variant_ref(badged_.get());
  // An empty a(iiay): there is no overlay.
  if (name == "OverlayIconPixmap") return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  if (name == "ToolTip") {
    // The tooltip is made of an icon name, pixmaps, a title and a body; only the title and the
    // state's tooltip text are given.
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         identity_.title.c_str(), state().tooltip.c_str());
  }
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  // Null makes on_get_property answer with an unknown-property error.
  return nullptr;
}

GVariant* StatusNotifierItem::menu_property(std::string_view name) const {
  // The dbusmenu protocol version this item answers to.
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

// A null or empty list of names asks for every property; otherwise only the listed names are
// added. "&s" borrows the string from the variant.
bool wanted(GVariant* names, const char* name) {
  if (names == nullptr || g_variant_n_children(names) == 0) return true;
  for (gsize i = 0; i < g_variant_n_children(names); ++i) {
    const gchar* each = nullptr;
    g_variant_get_child(names, i, "&s", &each);
    if (std::string_view(each) == name) return true;
  }
  return false;
}

// a{sv} of menu entry `id` (0: the root, which holds the others).
GVariant* StatusNotifierItem::item_properties(std::int32_t id, GVariant* names) const {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    if (wanted(names, "children-display")) {
      g_variant_builder_add(&builder, "{sv}", "children-display", g_variant_new_string("submenu"));
    }
    return g_variant_builder_end(&builder);
  }
  // at() throws on an id beyond the menu. The callers check known_entry or build the ids from
  // menu().size(), and a throw would surface through guarded as a D-Bus error.
  const StatusIconItem& item = menu().at(static_cast<std::size_t>(id - 1));
  // A separator has a type and no label; every other entry has a label.
  if (item.separator) {
    if (wanted(names, "type")) g_variant_builder_add(&builder, "{sv}", "type", g_variant_new_string("separator"));
  } else if (wanted(names, "label")) {
    g_variant_builder_add(&builder, "{sv}", "label", g_variant_new_string(item.label.c_str()));
  }
  if (wanted(names, "enabled")) g_variant_builder_add(&builder, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
  if (wanted(names, "visible")) g_variant_builder_add(&builder, "{sv}", "visible", g_variant_new_boolean(item.visible));
  return g_variant_builder_end(&builder);
}

// Valid ids run from 0 (the root) to the item count. With three items, 0 to 3 pass, while -1 and 4
// fail.
bool known_entry(std::int32_t id, std::size_t items) { return id >= 0 && static_cast<std::size_t>(id) <= items; }

// (ia{sv}av) of `parent` with its children one level deep: the menu has no submenus.
GVariant* StatusNotifierItem::layout(std::int32_t parent, GVariant* names) const {
  // Only the root has children; a child asked for as the parent gets an empty list, and the
  // requested depth is not used.
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (parent == 0) {
    for (std::size_t i = 0; i < menu().size(); ++i) {
      const auto id = static_cast<std::int32_t>(i + 1);
      GVariant* child = g_variant_new("(i@a{sv}@av)", id, item_properties(id, names),
                                      g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
      g_variant_builder_add(&children, "v", child);
    }
  }
  return g_variant_new("(i@a{sv}av)", parent, item_properties(parent, names), &children);
}

// What the user chose runs after the host has its answer: a window coming up or a quit must not
// keep the host waiting.
std::function<void()> StatusNotifierItem::menu_events(std::vector<std::pair<std::int32_t, std::string>> events) {
  // Captures `this`; on_method runs it right after the answer has been sent, while the object is
  // still alive. Only "clicked" events on an item act, and id n clicks menu()[n - 1].
  return [this, events = std::move(events)] {
    for (const auto& [id, event] : events) {
      if (event == "clicked" && id > 0) (void)click(static_cast<std::size_t>(id - 1));
    }
  };
}

// Each item method, whatever its name, gets an empty reply; only Activate also does something, and
// that happens after the reply.
std::function<void()> StatusNotifierItem::item_call(std::string_view method, GDBusMethodInvocation* invocation) {
  // The host draws the menu itself from the Menu property; scrolling means nothing here.
  std::function<void()> after;
  if (method == "Activate") after = [this] { activated(); };
  g_dbus_method_invocation_return_value(invocation, nullptr);
  return after;
}

std::function<void()> StatusNotifierItem::menu_call(std::string_view method, GVariant* parameters,
                                                    GDBusMethodInvocation* invocation) {
  // Every id in this call is checked against this count.
  const std::size_t items = menu().size();
  if (method == "GetLayout") {
    std::int32_t parent = 0;
    std::int32_t depth = 0;
    GVariant* raw_names = nullptr;
    // "@as" gives a new reference, which `names` owns.
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &raw_names);
    const GVariantPtr names(raw_names);
    // A parent outside the menu is answered with dbusmenu's UnknownId error, and nothing runs
    // afterwards.
    if (!known_entry(parent, items)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownId",
                                                 "no such menu entry");
      return {};
    }
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(u@(ia{sv}av))", revision_, layout(parent, names.get())));
  } else if (method == "GetGroupProperties") {
    GVariant* raw_ids = nullptr;
    GVariant* raw_names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &raw_ids, &raw_names);
    const GVariantPtr ids(raw_ids);
    const GVariantPtr names(raw_names);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ia{sv})"));
    auto add = [&](std::int32_t id) {
      // Ids outside the menu are skipped without an error.
      if (known_entry(id, items)) g_variant_builder_add(&builder, "(i@a{sv})", id, item_properties(id, names.get()));
    };
    // An empty id list asks for every entry, the root included, so ids 0 to items are added; the
    // loop below then has nothing to add.
    if (g_variant_n_children(ids.get()) == 0) {
      for (std::size_t i = 0; i <= items; ++i) add(static_cast<std::int32_t>(i));
    }
    for (gsize i = 0; i < g_variant_n_children(ids.get()); ++i) {
      std::int32_t id = 0;
      g_variant_get_child(ids.get(), i, "i", &id);
      add(id);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &builder));
  } else if (method == "GetProperty") {
    std::int32_t id = 0;
    const gchar* name = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &name);
    // item_properties returns a floating value, which is sunk here so that it can be searched and
    // then released. A null list of names asks for every property.
    GVariantPtr properties(known_entry(id, items) ? g_variant_ref_sink(item_properties(id, nullptr)) : nullptr);
    // A name the entry lacks gives an UnknownProperty error; for example, "label" asked of a
    // separator.
    GVariantPtr value(properties ? g_variant_lookup_value(properties.get(), name, nullptr) : nullptr);
    if (!value) {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownProperty",
                                                 "no such property");
      return {};
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value.get()));
  } else if (method == "Event") {
    std::int32_t id = 0;
    const gchar* event = nullptr;
    GVariant* raw_data = nullptr;
    guint32 timestamp = 0;
    // The "v" data comes back as a new reference and is released through `data`; the timestamp is
    // not used.
    g_variant_get(parameters, "(i&svu)", &id, &event, &raw_data, &timestamp);
    const GVariantPtr data(raw_data);
    if (!known_entry(id, items)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownId",
                                                 "no such menu entry");
      return {};
    }
    // The click is queued rather than run, so the host gets its reply first.
    auto after = menu_events({{id, event}});
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return after;
  } else if (method == "EventGroup") {
    GVariant* raw_events = nullptr;
    g_variant_get(parameters, "(@a(isvu))", &raw_events);
    const GVariantPtr events(raw_events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    std::vector<std::pair<std::int32_t, std::string>> accepted;
    for (gsize i = 0; i < g_variant_n_children(events.get()); ++i) {
      std::int32_t id = 0;
      const gchar* event = nullptr;
      GVariant* raw_data = nullptr;
      guint32 timestamp = 0;
      g_variant_get_child(events.get(), i, "(i&svu)", &id, &event, &raw_data, &timestamp);
      const GVariantPtr data(raw_data);
      if (known_entry(id, items)) {
        accepted.emplace_back(id, event);
      } else {
        g_variant_builder_add(&errors, "i", id);
      }
    }
    auto after = menu_events(std::move(accepted));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    return after;
  } else if (method == "AboutToShow") {
    // FALSE: the layout is already current, since each change has been announced with
    // LayoutUpdated.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (method == "AboutToShowGroup") {
    // Two empty lists: no entry needs an update and no id is unknown.
    GVariant* updates = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
    GVariant* errors = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", updates, errors));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "no such method");
  }
  return {};
}

// Routes by interface name. Whatever the call returns runs only after its invocation has been
// answered.
void StatusNotifierItem::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                   const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                   gpointer data) {
  // Every invocation is answered exactly once: by the call, whose answer is its last step, or
  // here when it threw before that.
  auto* self = static_cast<StatusNotifierItem*>(data);
  std::function<void()> after;
  const auto ran = guarded("a status icon call", [&] {
    after = std::string_view(interface) == kMenuInterface ? self->menu_call(method, parameters, invocation)
                                                          : self->item_call(method, invocation);
  });
  // The call threw before answering, so the invocation is answered here with the call's error
  // text.
  if (!ran) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", ran.error().c_str());
    return;
  }
  // A throw from the chosen action stays inside guarded; the reply has already gone out.
  if (after) (void)guarded("a status icon menu item", after);
}

// A null value, whether from an unknown name or from a throw inside guarded, is reported as
// UnknownProperty.
GVariant* StatusNotifierItem::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                              const gchar* property, GError** error, gpointer data) {
  GVariant* value = nullptr;
  (void)guarded("a status icon property", [&] {
    auto* self = static_cast<StatusNotifierItem*>(data);
    value = std::string_view(interface) == kMenuInterface ? self->menu_property(property)
                                                          : self->item_property(property);
  });
  if (value == nullptr) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  }
  return value;
}

}  // namespace

// The icon starts connecting at construction and does its work in callbacks on the thread-default
// main context.
std::unique_ptr<StatusIcon> status_notifier_item(StatusNotifierIdentity identity) {
  return std::make_unique<StatusNotifierItem>(std::move(identity));
}

}  // namespace tessaline::platform
