// The status icon on a private session bus (a dbus-daemon of the test's own), against a
// watcher played by the test on a connection of its own: registration, whether a host shows
// it, registering again when the watcher comes back, what a panel reads and the menu's clicks.
#include "platform/linux/status_notifier_item.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/gobject_ptr.h"

namespace tessaline::platform {
namespace {

using glib::adopt;
using glib::GCharPtr;
using glib::GErrorPtr;
using glib::GObjectPtr;
using glib::GVariantPtr;

// One dbus-daemon for the whole binary, up before the first test asks for it: the item's
// connection is the process's shared session connection, which outlives each test. It is
// stopped when the process ends.
void use_private_bus() {
  static const GObjectPtr<GTestDBus> bus = [] {
    auto made = adopt(g_test_dbus_new(G_TEST_DBUS_NONE));
    g_test_dbus_up(made.get());
    return made;
  }();
}

// Runs the loop until `done` holds; false after 10 s.
bool spin_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

GObjectPtr<GDBusConnection> new_connection() {
  GError* raw = nullptr;
  GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  EXPECT_TRUE(address) << (error ? error->message : "");
  raw = nullptr;
  auto connection = adopt(g_dbus_connection_new_for_address_sync(
      address.get(), static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  GErrorPtr connect_error(raw);
  EXPECT_TRUE(connection) << (connect_error ? connect_error->message : "");
  return connection;
}

constexpr const char* kWatcherXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  </interface>
</node>)xml";

// A panel's watcher on a connection of its own, with a switch for whether a host is there.
class FakeWatcher {
 public:
  explicit FakeWatcher(bool host) : host_(host), connection_(new_connection()) {
    node_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeWatcher::on_call, &FakeWatcher::on_get, nullptr, {}};
    object_ = g_dbus_connection_register_object(connection_.get(), "/StatusNotifierWatcher", node_->interfaces[0],
                                                &vtable, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(connection_.get(), "org.kde.StatusNotifierWatcher",
                                          G_BUS_NAME_OWNER_FLAGS_NONE, &FakeWatcher::on_acquired, nullptr, this,
                                          nullptr);
    EXPECT_TRUE(spin_until([this] { return owned_; })) << "the watcher did not get its name";
  }
  ~FakeWatcher() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(connection_.get(), object_);
    g_dbus_node_info_unref(node_);
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  }
  FakeWatcher(const FakeWatcher&) = delete;
  FakeWatcher& operator=(const FakeWatcher&) = delete;

  // Each registration: the sender's unique name and the service it named.
  const std::vector<std::pair<std::string, std::string>>& registrations() const { return registrations_; }
  void set_host(bool host) {
    host_ = host;
    g_dbus_connection_emit_signal(connection_.get(), nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
                                  nullptr);
  }
  GDBusConnection* connection() const { return connection_.get(); }

 private:
  static void on_acquired(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<FakeWatcher*>(self)->owned_ = true;
  }
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    self->registrations_.emplace_back(sender, service);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                          gpointer data) {
    return g_variant_new_boolean(static_cast<FakeWatcher*>(data)->host_);
  }

  bool host_;
  bool owned_ = false;
  GObjectPtr<GDBusConnection> connection_;
  GDBusNodeInfo* node_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
  std::vector<std::pair<std::string, std::string>> registrations_;
};

// A PNG of `size` x `size` pixels, all of one opaque colour.
Bytes solid_png(int size, std::uint32_t rgb) {
  GObjectPtr<GdkPixbuf> image = adopt(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size));
  gdk_pixbuf_fill(image.get(), (rgb << 8) | 0xff);
  gchar* buffer = nullptr;
  gsize length = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(image.get(), &buffer, &length, "png", nullptr, nullptr));
  const GCharPtr owned(buffer);
  return Bytes(buffer, buffer + length);
}

// The icon under test, with what its listeners heard.
struct Icon {
  explicit Icon(std::vector<Bytes> images = {}) : icon(status_notifier_item({"com.example.app", "Example", images})) {
    icon->on_shown_changed([this](bool shown) { heard.push_back(shown); });
    icon->on_activate([this] { ++activations; });
  }
  std::unique_ptr<StatusIcon> icon;
  std::vector<bool> heard;
  int activations = 0;
};

// The panel's side: reads the item and its menu from a connection of its own, as a host does.
// Its calls wait in a thread of their own while the loop that the item answers on goes on.
class Panel {
 public:
  explicit Panel(std::string service) : service_(std::move(service)) {
    signal_ = g_dbus_connection_signal_subscribe(connection_.get(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 G_DBUS_SIGNAL_FLAGS_NONE, &Panel::on_signal, this, nullptr);
  }
  ~Panel() { g_dbus_connection_signal_unsubscribe(connection_.get(), signal_); }
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  GVariantPtr call(const char* path, const char* interface, const char* method, GVariant* parameters,
                   const char* reply_type, std::string* error_text = nullptr) {
    GVariantPtr args(parameters ? g_variant_ref_sink(parameters) : nullptr);
    GVariantPtr reply;
    std::string failure;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      GError* raw = nullptr;
      reply.reset(g_dbus_connection_call_sync(connection_.get(), service_.c_str(), path, interface, method, args.get(),
                                              reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw));
      GErrorPtr error(raw);
      if (error) failure = error->message;
      done = true;
    });
    const bool answered = spin_until([&] { return done.load(); });
    worker.join();
    EXPECT_TRUE(answered) << method;
    if (error_text != nullptr) {
      *error_text = failure;
    } else {
      EXPECT_TRUE(reply) << method << ": " << failure;
    }
    return reply;
  }
  GVariantPtr property(const char* name) {
    auto reply = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return GVariantPtr(value);
  }
  std::string text(const char* name) {
    auto value = property(name);
    return value ? g_variant_get_string(value.get(), nullptr) : "";
  }
  // The first pixel (A, R, G, B) of each image of `name`, by size, and the one where the
  // mark would be, about a quarter of the size in from the lower right corner.
  std::map<int, std::pair<std::vector<int>, std::vector<int>>> pixmaps(const char* name) {
    std::map<int, std::pair<std::vector<int>, std::vector<int>>> images;
    auto value = property(name);
    if (!value) return images;
    for (gsize i = 0; i < g_variant_n_children(value.get()); ++i) {
      gint32 width = 0;
      gint32 height = 0;
      GVariant* raw_bytes = nullptr;
      g_variant_get_child(value.get(), i, "(ii@ay)", &width, &height, &raw_bytes);
      const GVariantPtr bytes(raw_bytes);
      gsize length = 0;
      const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes.get(), &length, 1));
      EXPECT_EQ(width, height);
      EXPECT_EQ(length, static_cast<gsize>(width) * height * 4) << width;
      if (length < 4) continue;
      const auto k = static_cast<gsize>(width * 0.76);
      const std::uint8_t* mark = data + (k * width + k) * 4;
      images[width] = {{data[0], data[1], data[2], data[3]}, {mark[0], mark[1], mark[2], mark[3]}};
    }
    return images;
  }
  // The menu's entries as "label", "label (disabled)", "label (hidden)" or "-".
  std::vector<std::string> menu() {
    auto reply = call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    std::vector<std::string> entries;
    if (!reply) return entries;
    GVariantPtr layout(g_variant_get_child_value(reply.get(), 1));
    GVariantPtr children(g_variant_get_child_value(layout.get(), 2));
    for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
      GVariantPtr boxed(g_variant_get_child_value(children.get(), i));
      GVariantPtr child(g_variant_get_variant(boxed.get()));
      GVariantPtr props(g_variant_get_child_value(child.get(), 1));
      const gchar* label = "";
      const gchar* type = "standard";
      gboolean enabled = TRUE;
      gboolean visible = TRUE;
      g_variant_lookup(props.get(), "label", "&s", &label);
      g_variant_lookup(props.get(), "type", "&s", &type);
      g_variant_lookup(props.get(), "enabled", "b", &enabled);
      g_variant_lookup(props.get(), "visible", "b", &visible);
      std::string entry = std::string(type) == "separator" ? "-" : label;
      if (!enabled) entry += " (disabled)";
      if (!visible) entry += " (hidden)";
      entries.push_back(entry);
    }
    return entries;
  }
  // Clicks entry `id`; gives the error text, empty when the call succeeded.
  std::string click(int id) {
    std::string error;
    call("/MenuBar", "com.canonical.dbusmenu", "Event",
         g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u), nullptr, &error);
    return error;
  }
  void activate() {
    call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0), nullptr);
  }
  // How many times the item sent `signal` so far.
  int signals(const std::string& signal) const {
    const auto found = signals_.find(signal);
    return found == signals_.end() ? 0 : found->second;
  }

 private:
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
                        gpointer data) {
    ++static_cast<Panel*>(data)->signals_[signal];
  }

  std::string service_;
  GObjectPtr<GDBusConnection> connection_ = new_connection();
  guint signal_ = 0;
  std::map<std::string, int> signals_;
};

class StatusNotifierItem : public ::testing::Test {
 protected:
  void SetUp() override { use_private_bus(); }
};

std::string item_name() { return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1"; }

// Lets the loop run a while, for what should not happen.
void settle() {
  for (int i = 0; i < 200; ++i) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(500);
  }
}

TEST_F(StatusNotifierItem, IsShownOnceAWatcherWithAHostAcceptsIt) {
  FakeWatcher watcher(/*host=*/true);
  Icon icon;
  ASSERT_TRUE(spin_until([&] { return icon.icon->shown(); }));
  ASSERT_EQ(watcher.registrations().size(), 1u);
  EXPECT_EQ(watcher.registrations()[0].second, item_name());
  EXPECT_EQ(icon.heard, std::vector<bool>{true});
}

TEST_F(StatusNotifierItem, WithoutAWatcherItIsNotShown) {
  Icon icon;
  settle();
  EXPECT_FALSE(icon.icon->shown());
  EXPECT_TRUE(icon.heard.empty());
}

TEST_F(StatusNotifierItem, FollowsTheHostComingAndGoing) {
  FakeWatcher watcher(/*host=*/false);
  Icon icon;
  ASSERT_TRUE(spin_until([&] { return watcher.registrations().size() == 1; }));
  settle();
  EXPECT_FALSE(icon.icon->shown()) << "registered, but no host draws it";
  watcher.set_host(true);
  ASSERT_TRUE(spin_until([&] { return icon.icon->shown(); }));
  watcher.set_host(false);
  ASSERT_TRUE(spin_until([&] { return !icon.icon->shown(); }));
  EXPECT_EQ(icon.heard, (std::vector<bool>{true, false}));
}

TEST_F(StatusNotifierItem, RegistersAgainWhenTheWatcherComesBack) {
  Icon icon;
  {
    FakeWatcher first(true);
    ASSERT_TRUE(spin_until([&] { return icon.icon->shown(); }));
  }
  ASSERT_TRUE(spin_until([&] { return !icon.icon->shown(); }));
  FakeWatcher second(true);
  ASSERT_TRUE(spin_until([&] { return icon.icon->shown(); }));
  EXPECT_EQ(second.registrations().size(), 1u);
  EXPECT_EQ(icon.heard, (std::vector<bool>{true, false, true}));
}

TEST_F(StatusNotifierItem, EachLookHasItsStatusImagesAndTooltip) {
  FakeWatcher watcher(true);
  // Blue, from one large image: every panel size is scaled from it.
  Icon icon({solid_png(128, 0x0000ff)});
  ASSERT_TRUE(spin_until([&] { return icon.icon->shown(); }));
  Panel panel(item_name());
  EXPECT_EQ(panel.text("Title"), "Example");
  EXPECT_EQ(panel.text("Id"), "com.example.app");
  EXPECT_EQ(panel.text("Category"), "ApplicationStatus");

  using Pixel = std::vector<int>;
  const Pixel blue{255, 0, 0, 255};
  // A, R, G, B as the protocol orders them; the mark is red in the lower right corner.
  struct Case {
    StatusIconLook look;
    std::string status;
    Pixel first;
    bool marked;  // red where the mark goes
  };
  const Case cases[] = {{StatusIconLook::normal, "Active", blue, false},
                        {StatusIconLook::attention, "NeedsAttention", blue, true},
                        {StatusIconLook::inactive, "Active", {153, 28, 28, 28}, false}};
  int status_signals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " " + std::to_string(static_cast<int>(c.look)));
    icon.icon->set_state({c.look, "Agent " + c.status});
    ASSERT_TRUE(spin_until([&] { return panel.signals("NewStatus") > status_signals; }));
    status_signals = panel.signals("NewStatus");
    EXPECT_EQ(panel.text("Status"), c.status);
    const auto images = panel.pixmaps("IconPixmap");
    std::vector<int> sizes;
    for (const auto& [size, pixels] : images) sizes.push_back(size);
    EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32, 48, 64}));
    for (const auto& [size, pixels] : images) {
      EXPECT_EQ(pixels.first, c.first) << size;
      const Pixel& mark = pixels.second;
      EXPECT_EQ(mark[1] > 150 && mark[2] < 80 && mark[3] < 80, c.marked) << size << ": " << mark[1];
    }
    auto tooltip = panel.property("ToolTip");
    ASSERT_TRUE(tooltip);
    const gchar* title = nullptr;
    const gchar* text = nullptr;
    g_variant_get(tooltip.get(), "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, &text);
    EXPECT_EQ(std::string(title), "Example");
    EXPECT_EQ(std::string(text), "Agent " + c.status);
  }
  // The attention image is the marked one whatever the look.
  for (const auto& [size, pixels] : panel.pixmaps("AttentionIconPixmap")) EXPECT_GT(pixels.second[1], 150) << size;
  // The same state again tells the panel nothing.
  icon.icon->set_state({StatusIconLook::inactive, "Agent Active"});
  settle();
  EXPECT_EQ(panel.signals("NewStatus"), status_signals);
}

TEST_F(StatusNotifierItem, TheMenuShowsWhatItHoldsAndAClickRunsOnlyAnItemThatCanBeChosen) {
  FakeWatcher watcher(true);
  Icon icon;
  ASSERT_TRUE(spin_until([&] { return icon.icon->shown(); }));
  Panel panel(item_name());

  std::vector<std::string> clicked;
  auto item = [&clicked](std::string label, bool enabled, bool visible) {
    return StatusIconItem{label, enabled, visible, false, [&clicked, label] { clicked.push_back(label); }};
  };
  const auto menu = [&] {
    return std::vector<StatusIconItem>{item("Open", true, true),  StatusIconItem{"", true, true, true, {}},
                                       item("Start", false, true), item("Check", true, false),
                                       item("Quit", true, true)};
  };
  icon.icon->set_menu(menu());
  ASSERT_TRUE(spin_until([&] { return panel.signals("LayoutUpdated") == 1; }));
  EXPECT_EQ(panel.menu(), (std::vector<std::string>{"Open", "-", "Start (disabled)", "Check (hidden)", "Quit"}));

  for (int id = 1; id <= 5; ++id) EXPECT_EQ(panel.click(id), "") << id;
  EXPECT_EQ(clicked, (std::vector<std::string>{"Open", "Quit"}));
  EXPECT_NE(panel.click(6), "") << "an entry that does not exist";
  EXPECT_NE(panel.click(-1), "") << "an entry that does not exist";

  // New callbacks for the same entries: a panel showing the menu need not read it again.
  icon.icon->set_menu(menu());
  settle();
  EXPECT_EQ(panel.signals("LayoutUpdated"), 1);

  panel.activate();
  EXPECT_EQ(icon.activations, 1);
}

}  // namespace
}  // namespace tessaline::platform
