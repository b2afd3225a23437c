// The file manager through the session bus (run under scripts/with-session.sh): a stand-in
// that owns org.freedesktop.FileManager1 records what it is asked to show, or refuses.
#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_manager.h"
#include "platform/linux/gobject_ptr.h"

namespace tessaline::platform {
namespace {

using glib::adopt;
using glib::GCharPtr;
using glib::GObjectPtr;
using glib::GVariantPtr;

// The bus name the file manager client calls; a test's calls reach the fixture only while it owns
// this name.
constexpr const char* kName = "org.freedesktop.FileManager1";
// Describes the one method served: ShowItems takes a list of URIs and a startup id and returns
// nothing.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";

// Owns the name on a connection of its own, answering from a thread with its own loop.
class StandInFileManager {
 public:
  // `refusal`: answer every call with this D-Bus error message instead of success.
  explicit StandInFileManager(std::optional<std::string> refusal = std::nullopt) : refusal_(std::move(refusal)) {
    // The constructor blocks until serve has tried to connect and claim the name, so owns_the_name
    // is settled before any test reads it.
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ready_; });
  }
  // loop_ is set before ready_, so it is valid here; quitting lets serve close its connection,
  // which gives up the name, before the thread is joined.
  ~StandInFileManager() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  // Read without the lock: owned_ is written before ready_ is set under the mutex, and never
  // after.
  bool owns_the_name() const { return owned_; }
  // Returns a copy taken under the lock, because on_call appends from the serving thread.
  std::vector<std::pair<std::vector<std::string>, std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // Runs on the serving thread for each ShowItems call: it records the URIs and startup id, then
  // replies with success or with the configured D-Bus error.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StandInFileManager*>(data);
    const gchar** uris = nullptr;
    const gchar* startup_id = nullptr;
    // ^a&s gives a newly allocated array of strings borrowed from parameters; only the array
    // itself is freed with g_free, after the strings are copied.
    g_variant_get(parameters, "(^a&s&s)", &uris, &startup_id);
    {
      std::lock_guard lock(self->mutex_);
      std::vector<std::string> list;
      for (const gchar** u = uris; u != nullptr && *u != nullptr; ++u) list.emplace_back(*u);
      self->calls_.emplace_back(std::move(list), startup_id);
    }
    g_free(uris);
    // The call is recorded even when refused, so a test can check what was asked.
    if (self->refusal_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 self->refusal_->c_str());
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  void serve() {
    // A private context pushed as this thread's default makes the new connection dispatch incoming
    // calls to this thread's loop.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    GObjectPtr<GDBusConnection> connection;
    if (address.get() != nullptr) {
      // A connection of its own rather than the shared session bus, so closing it at the end drops
      // the name without touching other users of the shared connection.
      connection = adopt(
          g_dbus_connection_new_for_address_sync(address.get(),
                                                 GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                 nullptr, nullptr, nullptr));
    }
    if (connection) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      // Static, because the vtable must outlive the registration; only the method handler is set.
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection.get(), "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      GVariantPtr reply(g_dbus_connection_call_sync(
          connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", kName, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
          nullptr, nullptr));
      guint32 result = 0;
      if (reply) g_variant_get(reply.get(), "(u)", &result);
      // Stays false when there is no bus address, no connection or the name is already taken; the
      // tests then stop at their first assertion.
      owned_ = result == 1;  // primary owner
    }
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    // Notified even when setup failed, so the constructor never waits forever.
    changed_.notify_all();
    g_main_loop_run(loop_);
    if (connection) g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    connection.reset();
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  const std::optional<std::string> refusal_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool owned_ = false;
  std::vector<std::pair<std::vector<std::string>, std::string>> calls_;
};

// The path holds a space and a #, which the URI must percent-encode; the startup id is expected to
// be empty.
TEST(SessionFileManager, AsksTheFileManagerToShowTheItem) {
  StandInFileManager file_manager;
  ASSERT_TRUE(file_manager.owns_the_name());
  ASSERT_TRUE(session_file_manager()->show_item("/srv/shared data/report #3.pdf"));
  const auto calls = file_manager.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, std::vector<std::string>{"file:///srv/shared%20data/report%20%233.pdf"});
  EXPECT_EQ(calls[0].second, "");
}

TEST(SessionFileManager, ARefusalIsAnError) {
  StandInFileManager file_manager("cannot show that");
  ASSERT_TRUE(file_manager.owns_the_name());
  const auto shown = session_file_manager()->show_item("/srv/report.pdf");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(),
            "the file manager did not show /srv/report.pdf: GDBus.Error:org.freedesktop.DBus.Error.Failed: "
            "cannot show that");
}

// Nothing owns the name here, so the call fails and its error must name the missing bus name.
TEST(SessionFileManager, WithoutAFileManagerOnTheBusItFailsAtOnce) {
  const auto shown = session_file_manager()->show_item("/srv/report.pdf");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().rfind("the file manager did not show /srv/report.pdf: ", 0), 0u) << shown.error();
  EXPECT_NE(shown.error().find("org.freedesktop.FileManager1"), std::string::npos) << shown.error();
}

}  // namespace
}  // namespace tessaline::platform
