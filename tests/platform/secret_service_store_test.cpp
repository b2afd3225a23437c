// The credential store against a real Secret Service: run under scripts/with-session.sh (a
// D-Bus session bus and an unlocked gnome-keyring). Every test works under a service name of
// its own and removes its items afterwards.
#include <libsecret/secret.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "credential_store_contract.h"
#include "platform/credential_store.h"
#include "platform/linux/gobject_ptr.h"
#include "support/log.h"
#include "support/process.h"
#include "support/unique_fd.h"
#include "test_support.h"

namespace tessaline::platform {
namespace {

using testing::CredentialStoreContract;
using testing::StoreUnderTest;
using testing::unique_test_service;
using tessaline::testing::shown;
using tessaline::testing::text;
using tessaline::testing::TempDir;

// The attributes the store writes, as a reader outside the application would name them.
const SecretSchema kReaderSchema = {
    "com.tessaline.agentd.token",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

using glib::GCharPtr;
using glib::GObjectPtr;
using glib::GVariantPtr;
using ErrorPtr = glib::GErrorPtr;

// Deleter for the list a search returns: it frees the list and drops the reference held on each
// SecretItem element, so one pointer owns the whole result.
struct ObjectListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ObjectListPtr = std::unique_ptr<GList, ObjectListFree>;
// Releases a hash table reference; used both for the table items_named builds and for the
// attribute table each found item hands back.
struct HashTableUnref {
  void operator()(GHashTable* table) const {
    if (table != nullptr) g_hash_table_unref(table);
  }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;
// A secret returned by secret_password_lookup_sync is released with secret_password_free, not
// g_free; PasswordPtr does that when it goes out of scope.
struct PasswordFree {
  void operator()(gchar* password) const { secret_password_free(password); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordFree>;

// Turns an optional GError into text for failure messages, giving a fixed phrase when no error was
// set.
std::string message_of(const ErrorPtr& error) { return error ? error->message : "no error text"; }

// Removes every item whose service attribute matches, in any collection the reader schema reaches,
// whatever its account, so one call cleans up all a test wrote. A failure is recorded as a
// non-fatal test failure instead of aborting.
void clear_service(const std::string& service) {
  GError* raw = nullptr;
  (void)secret_password_clear_sync(&kReaderSchema, nullptr, &raw, "service", service.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error) ADD_FAILURE() << "could not remove the items of " << service << ": " << message_of(error);
}

struct FoundItem {
  std::string path;
  std::string label;
  std::map<std::string, std::string> attributes;
};

// Every item the Secret Service holds under exactly these two attribute values, in any
// collection, locked or not: asked of the service itself, not through the store.
std::vector<FoundItem> items_named(const std::string& service, const std::string& account) {
  GError* raw = nullptr;
  // SECRET_SERVICE_NONE opens no session and loads no collections; the search below needs only
  // paths, labels and attributes, never a secret.
  GObjectPtr<SecretService> proxy(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
  ErrorPtr error(raw);
  if (!proxy) {
    ADD_FAILURE() << "no Secret Service: " << message_of(error);
    return {};
  }
  // Keys and values are borrowed, not copied: the table points into literals and into service and
  // account, and it is released before this function returns.
  HashTablePtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attributes.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  // SECRET_SEARCH_ALL returns matches from locked collections as well, without unlocking them, so
  // a duplicate the store might not see still shows up here.
  ObjectListPtr items(
      secret_service_search_sync(proxy.get(), nullptr, attributes.get(), SECRET_SEARCH_ALL, nullptr, &raw));
  error.reset(raw);
  if (error) {
    ADD_FAILURE() << "search failed: " << message_of(error);
    return {};
  }
  std::vector<FoundItem> found;
  // Each item yields its object path, label and full attribute map, so a test can compare paths
  // across two writes and check the attributes the store set.
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    FoundItem entry;
    entry.path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    GCharPtr label(secret_item_get_label(item));
    // A missing label is kept as an empty string.
    entry.label = label ? label.get() : "";
    HashTablePtr values(secret_item_get_attributes(item));
    GHashTableIter iter;
    gpointer key = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&iter, values.get());
    while (g_hash_table_iter_next(&iter, &key, &value)) {
      entry.attributes[static_cast<const char*>(key)] = static_cast<const char*>(value);
    }
    found.push_back(std::move(entry));
  }
  return found;
}

// Resolves the default alias to its collection's object path, under which item paths lie. On any
// failure it records a test failure and returns "(none)", which no item path starts with, so the
// prefix check in the caller fails too.
std::string default_collection_path() {
  GError* raw = nullptr;
  GObjectPtr<SecretService> proxy(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
  ErrorPtr error(raw);
  GObjectPtr<SecretCollection> collection;
  if (proxy) {
    collection.reset(secret_collection_for_alias_sync(proxy.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                      nullptr, &raw));
    error.reset(raw);
  }
  if (!collection) {
    ADD_FAILURE() << "no default collection: " << message_of(error);
    return "(none)";
  }
  return g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get()));
}

// Runs the shared credential store contract against secret_service_store, with clear_service as
// the cleanup; the parameter's name becomes the test name suffix.
INSTANTIATE_TEST_SUITE_P(SecretService, CredentialStoreContract,
                         ::testing::Values(StoreUnderTest{"SecretService", [] { return secret_service_store(); },
                                                          clear_service}),
                         [](const auto& info) { return info.param.name; });

// Each test gets a fresh service name and store; TearDown removes whatever was written under that
// service, including items written without the store.
class SecretServiceStore : public ::testing::Test {
 protected:
  void TearDown() override { clear_service(service_); }

  const std::string service_ = unique_test_service();
  std::shared_ptr<CredentialStore> store_ = secret_service_store();
};

// Two stores for one service and account must leave a single item at one path in the default
// collection, with the store's label and both attributes, and an outside reader must get the newer
// secret.
TEST_F(SecretServiceStore, KeepsOneLabelledItemInTheDefaultCollectionAndReplacesItsSecret) {
  ASSERT_TRUE(store_->store(service_, "daemon-7", "first-token"));
  const auto first = items_named(service_, "daemon-7");
  ASSERT_EQ(first.size(), 1u);
  // rfind from position 0 tests for a prefix: a result of 0 means the path begins with the
  // collection path followed by a slash.
  EXPECT_EQ(first[0].path.rfind(default_collection_path() + "/", 0), 0u) << first[0].path;
  EXPECT_EQ(first[0].label, "Tessaline agent daemon token (daemon-7)");
  EXPECT_EQ(first[0].attributes.at("service"), service_);
  EXPECT_EQ(first[0].attributes.at("account"), "daemon-7");

  ASSERT_TRUE(store_->store(service_, "daemon-7", "second-token"));
  const auto second = items_named(service_, "daemon-7");
  // Comparing paths, not only counts, shows the item was updated in place rather than removed and
  // made anew.
  ASSERT_EQ(second.size(), 1u) << "a second store added an item instead of replacing the first";
  EXPECT_EQ(second[0].path, first[0].path);

  // What another program reading by the two attributes gets: the new secret.
  GError* raw = nullptr;
  // The reader schema ignores the schema name attribute, so this lookup depends only on service
  // and account, as another program's would.
  PasswordPtr read(secret_password_lookup_sync(
      &kReaderSchema, nullptr, &raw, "service", service_.c_str(), "account", "daemon-7", nullptr));
  ErrorPtr error(raw);
  ASSERT_NE(read, nullptr) << message_of(error);
  EXPECT_STREQ(read.get(), "second-token");
}

TEST_F(SecretServiceStore, FindsAnItemWrittenByAnotherProgram) {
  GError* raw = nullptr;
  // Writes with libsecret directly and with a label of its own, so the store must find the item by
  // its two attributes alone.
  ASSERT_TRUE(secret_password_store_sync(&kReaderSchema, SECRET_COLLECTION_DEFAULT, "written elsewhere",
                                         "elsewhere-token", nullptr, &raw, "service", service_.c_str(), "account",
                                         "daemon-9", nullptr));
  EXPECT_TRUE(store_->contains(service_, "daemon-9"));
  const auto found = store_->lookup(service_, "daemon-9");
  // lookup gives an expected holding an optional: the outer test is that the call worked, the
  // inner that an item exists, and the double dereference yields the secret.
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(**found, "elsewhere-token");
}

TEST_F(SecretServiceStore, RefusesNamesTheServiceCannotCarry) {
  // Three names the service cannot carry: one with an embedded NUL (the explicit length 13 keeps
  // the bytes after it) and two that are not valid UTF-8, a lone 0xFF byte and a lead byte with no
  // continuation.
  const std::string names[] = {std::string("daemon\0hidden", 13), "daemon-\xFF", "\xC3"};
  for (const auto& account : names) {
    const auto stored = store_->store(service_, account, "token");
    EXPECT_FALSE(stored) << shown(account);
    EXPECT_FALSE(store_->contains(service_, account)) << shown(account);
    // A failed call is expected here, not a successful lookup that finds nothing.
    EXPECT_FALSE(store_->lookup(service_, account)) << shown(account);
  }
  // The text before the NUL byte names a different item, which must not have been written.
  EXPECT_TRUE(items_named(service_, "daemon").empty());
  EXPECT_FALSE(store_->contains(service_, "daemon"));
}

// A collection of the test's own, made, locked and deleted through gnome-keyring's own
// interface (the standard one asks the user through a prompt to create or unlock one).
class ScratchCollection {
 public:
  // Empty when the Secret Service is not one that offers this interface.
  static std::optional<ScratchCollection> create(std::string* why) {
    GError* raw = nullptr;
    // The gnome-keyring interface has no libsecret wrapper, so the collection is handled with raw
    // calls on the session bus connection.
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (!bus) {
      *why = message_of(error);
      return std::nullopt;
    }
    ScratchCollection scratch(std::move(bus));
    // A "plain" session sends secrets unencrypted; its object path must be named in every secret
    // struct built by secret().
    GVariantPtr session(scratch.call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                                    g_variant_new("(sv)", "plain", g_variant_new_string("")), why));
    if (!session) return std::nullopt;
    const gchar* session_path = nullptr;
    // The algorithm output is skipped by passing nullptr; &o borrows the path from the reply, so
    // it is copied into session_ before the reply is released.
    g_variant_get(session.get(), "(v&o)", nullptr, &session_path);
    scratch.session_ = session_path;

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string("Tessaline test collection"));
    // Creates the collection unlocked, with a label and a known master password; if this fails,
    // path_ stays empty and the destructor deletes nothing.
    GVariantPtr made(scratch.call("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                 "CreateWithMasterPassword",
                                 g_variant_new("(a{sv}@(oayays))", &properties, scratch.secret("scratch-password")),
                                 why));
    if (!made) return std::nullopt;
    const gchar* collection_path = nullptr;
    g_variant_get(made.get(), "(&o)", &collection_path);
    scratch.path_ = collection_path;
    return scratch;
  }

  ScratchCollection(ScratchCollection&&) = default;
  // On destruction deletes the collection, and with it every item in it, but only when a bus and a
  // created path exist; a failed delete is a non-fatal test failure.
  ~ScratchCollection() {
    if (!bus_ || path_.empty()) return;
    std::string why;
    GVariantPtr deleted(call(path_.c_str(), "org.freedesktop.Secret.Collection", "Delete", nullptr, &why));
    if (!deleted) ADD_FAILURE() << "could not delete the scratch collection: " << why;
  }

  // The final TRUE asks the service to replace an item with the same attributes in this collection
  // rather than add a second one.
  bool add_item(const std::string& service, const std::string& account, std::string* why) {
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", service.c_str());
    g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string("locked item"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          g_variant_builder_end(&attributes));
    GVariantPtr made(call(path_.c_str(), "org.freedesktop.Secret.Collection", "CreateItem",
                         g_variant_new("(a{sv}@(oayays)b)", &properties, secret("locked-token"), TRUE), why));
    return made != nullptr;
  }

  // Locks only this collection through the standard Lock method; ^ao turns the null-terminated
  // array into an array of object paths.
  bool lock(std::string* why) {
    const gchar* paths[] = {path_.c_str(), nullptr};
    GVariantPtr locked(call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                           g_variant_new("(^ao)", paths), why));
    return locked != nullptr;
  }

  // Reads the collection's Locked property: nullopt when the call fails, otherwise the flag, so a
  // test can compare it with optional true.
  std::optional<bool> locked(std::string* why) {
    GVariantPtr value(call(path_.c_str(), "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), why));
    if (!value) return std::nullopt;
    GVariant* inner = nullptr;
    // Properties.Get replies with a variant inside a tuple; the inner variant is owned by flag and
    // released with it.
    g_variant_get(value.get(), "(v)", &inner);
    GVariantPtr flag(inner);
    return g_variant_get_boolean(flag.get()) != FALSE;
  }

 private:
  explicit ScratchCollection(GObjectPtr<GDBusConnection> bus) : bus_(std::move(bus)) {}

  // A secret in the "plain" session: (session, parameters, value, content type).
  GVariant* secret(const char* text) const {
    // For a plain session the parameters are empty and the value is the text's bytes without a
    // terminator; the final 1 is the element size of a byte.
    return g_variant_new("(o@ay@ays)", session_.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text, std::strlen(text), 1), "text/plain");
  }

  // Synchronous call with a 10 s timeout. It returns an owned reply or null, and on null writes
  // the method name and error text to why; callers wrap the reply in GVariantPtr.
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* arguments,
                 std::string* why) const {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_.get(), "org.freedesktop.secrets", path, interface, method,
                                                  arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &raw);
    ErrorPtr error(raw);
    if (reply == nullptr) *why = std::string(method) + ": " + message_of(error);
    return reply;
  }

  GObjectPtr<GDBusConnection> bus_;
  // Object path of the plain session opened in create, named by every secret.
  std::string session_;
  // Object path of the collection; empty until CreateWithMasterPassword succeeds.
  std::string path_;
};

// The test is skipped, not failed, when the collection cannot be made. Otherwise contains must
// report the locked item present and an unknown account absent, and must leave the collection
// locked.
TEST_F(SecretServiceStore, CountsAnItemOfALockedCollectionAsPresentWithoutUnlockingIt) {
  std::string why;
  auto scratch = ScratchCollection::create(&why);
  if (!scratch) GTEST_SKIP() << "this Secret Service cannot make a collection without a prompt: " << why;
  ASSERT_TRUE(scratch->add_item(service_, "daemon-locked", &why)) << why;
  ASSERT_TRUE(scratch->lock(&why)) << why;
  // Confirms the lock took before the store is asked, so a true from contains really comes from a
  // locked collection.
  ASSERT_EQ(scratch->locked(&why), std::optional<bool>(true)) << why;

  EXPECT_TRUE(store_->contains(service_, "daemon-locked"));
  EXPECT_FALSE(store_->contains(service_, "daemon-unknown"));
  // Asking changed nothing: the collection is still locked (no unlock, no prompt).
  EXPECT_EQ(scratch->locked(&why), std::optional<bool>(true)) << why;
}

// ---- a Secret Service that cannot be reached, and what the store writes ----

struct ProbeRun {
  std::string out;
  std::string err;
  // Empty when the probe could not be run, or when its status gives no exit code.
  std::optional<int> exit_code;
  // Wall time measured around run_captured; the unreachable-bus test bounds it.
  std::chrono::milliseconds elapsed;
};

// Runs the probe with the session bus at `bus_address` (empty: the test's own bus) and
// every log record on its standard error.
ProbeRun run_probe(const std::vector<std::string>& arguments, const std::string& bus_address,
                   const std::string& input = "") {
  ProcessCall call;
  // The probe executable comes from the CREDENTIAL_STORE_PROBE macro, with the test's arguments
  // after it.
  call.argv = {CREDENTIAL_STORE_PROBE};
  call.argv.insert(call.argv.end(), arguments.begin(), arguments.end());
  // Only a non-empty address overrides the variable; otherwise the child inherits the test's
  // session bus.
  if (!bus_address.empty()) call.environment.set("DBUS_SESSION_BUS_ADDRESS", bus_address);
  // At trace level the probe logs every record, so the canary checks see all of them.
  call.environment.set("TESSALINE_LOG", "trace");
  // The secret to store reaches the probe on standard input, never on its command line.
  call.input = Bytes(input.begin(), input.end());
  // Caps a hung probe at 60 s; the tests expect results far sooner.
  call.timeout = std::chrono::seconds(60);
  const auto started = std::chrono::steady_clock::now();
  const auto output = SystemProcessRunner().run_captured(call);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // A failure to start or wait shows up in err with no exit code, so the exit-code checks fail and
  // print the reason.
  if (!output) return {"", "could not run the probe: " + output.error(), std::nullopt, elapsed};
  return {text(output->out), text(output->err), output->status.code(), elapsed};
}

// A socket that takes connections into its backlog and never says a word: a bus that hangs.
class SilentSocket {
 public:
  // Binds and listens but never accepts: connections wait in the backlog of 16, so a client's
  // connect succeeds and then waits for an answer that never comes.
  explicit SilentSocket(const std::filesystem::path& path) {
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    // A failed socket, or a path too long for sun_path with its terminating NUL, leaves listening_
    // false, and the test asserts on that.
    if (!fd_ || name.size() >= sizeof address.sun_path) return;
    // The terminator is copied too; address was zero-filled, so the rest of sun_path stays zero.
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    listening_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_.get(), 16) == 0;
  }
  bool listening() const { return listening_; }

 private:
  UniqueFd fd_;
  bool listening_ = false;
};

// Two ways a bus can be unreachable: no socket at all, where connecting fails at once, and the
// silent socket, where only a timeout ends the wait. In both cases contains must print absent and
// exit with 0.
TEST(UnreachableSecretService, ContainsReadsAsAbsentWithinAboutASecond) {
  TempDir dir;
  SilentSocket silent(dir.path() / "silent");
  ASSERT_TRUE(silent.listening());
  struct Case {
    const char* what;
    std::string address;
  };
  const Case cases[] = {
      {"nothing listens at the bus address", "unix:path=" + (dir.path() / "no-bus").string()},
      {"the bus accepts the connection and never answers", "unix:path=" + (dir.path() / "silent").string()},
  };
  for (const auto& c : cases) {
    const auto run = run_probe({"contains", "com.tessaline.agentd.test", "daemon-1"}, c.address);
    EXPECT_EQ(run.out, "absent\n") << c.what << "; stderr: " << run.err;
    EXPECT_EQ(run.exit_code, std::optional<int>(0)) << c.what;
    // The bound is the contract ("gives up after about a second"), with room for a loaded
    // machine; without the cancellation the silent bus holds the call until the probe's
    // own 60 s limit.
    EXPECT_LT(run.elapsed, std::chrono::seconds(5)) << c.what;
  }
}

TEST(UnreachableSecretService, StoreAndLookupFailWithTheReasonAndNeverTheSecret) {
  TempDir dir;
  // A socket path under the temporary directory where nothing listens, so every bus connection
  // fails.
  const std::string address = "unix:path=" + (dir.path() / "no-bus").string();
  // A distinctive secret; finding it in any output means the secret leaked.
  const std::string canary = "canary-7f3e9b21d4c8a6";

  const auto stored = run_probe({"store", "com.tessaline.agentd.test", "daemon-1"}, address, canary);
  EXPECT_EQ(stored.exit_code, std::optional<int>(1)) << stored.out << stored.err;
  // Only the prefix is fixed; the reason after the colon comes from the failed bus call.
  EXPECT_EQ(stored.out.rfind("error: could not store the secret of com.tessaline.agentd.test/daemon-1 in the "
                             "Secret Service: ",
                             0),
            0u)
      << stored.out;
  const auto looked = run_probe({"lookup", "com.tessaline.agentd.test", "daemon-1"}, address);
  EXPECT_EQ(looked.exit_code, std::optional<int>(1)) << looked.out << looked.err;
  EXPECT_EQ(looked.out.rfind("error: could not read the secret of com.tessaline.agentd.test/daemon-1 from the "
                             "Secret Service: ",
                             0),
            0u)
      << looked.out;
  // Both streams of both runs are searched, since the probe's log goes to standard error and its
  // result to standard output.
  for (const auto* run : {&stored, &looked}) {
    EXPECT_EQ(run->out.find(canary), std::string::npos) << run->out;
    EXPECT_EQ(run->err.find(canary), std::string::npos) << run->err;
  }
}

// The canary rule: a secret given to the store appears in no log record and no error text,
// whatever path the call takes.
TEST_F(SecretServiceStore, NoLogRecordOrErrorTextCarriesTheSecret) {
  const std::string canary = "canary-52e0c4a9f1b7d3";
  // Collects every log record of this process at trace level from here to the end of the test.
  log::Capture capture("trace");
  std::vector<std::string> errors;
  // Keeps the error text of each failed store or lookup; both result types test as booleans and
  // carry error(), so one generic lambda serves both.
  const auto keep_error = [&errors](const auto& result) {
    if (!result) errors.push_back(result.error());
  };

  keep_error(store_->store(service_, "daemon-1", canary));
  // A second store replaces the secret, so the replace path is checked as well as the first write.
  keep_error(store_->store(service_, "daemon-1", canary + "-again"));
  (void)store_->contains(service_, "daemon-1");
  (void)store_->contains(service_, "daemon-2");
  keep_error(store_->lookup(service_, "daemon-1"));
  // The embedded-NUL name and the invalid UTF-8 name must fail and give the two error texts
  // checked below; the other store and lookup calls must succeed.
  keep_error(store_->store(service_, std::string("daemon\0x", 8), canary));
  keep_error(store_->lookup(service_, "daemon-\xFF"));
  EXPECT_EQ(errors.size(), 2u) << "the two unnameable calls fail, the others succeed";

  // Through the probe as well, with its log on standard error and the store's GLib warnings.
  const auto probed = run_probe({"store", service_, "daemon-3"}, "", canary);
  // A probe store on the test's own bus; its standard error carries its log and any GLib warnings.
  EXPECT_EQ(probed.out, "stored\n") << probed.err;
  const auto read = run_probe({"lookup", service_, "daemon-3"}, "");
  // The probe reports only the secret's length, never its bytes: for this 21-byte canary, "found
  // 21 bytes".
  EXPECT_EQ(read.out, "found " + std::to_string(canary.size()) + " bytes\n") << read.err;

  for (const auto& line : capture.lines()) EXPECT_EQ(line.find(canary), std::string::npos) << line;
  for (const auto& error : errors) EXPECT_EQ(error.find(canary), std::string::npos) << error;
  for (const auto* run : {&probed, &read}) {
    EXPECT_EQ(run->out.find(canary), std::string::npos) << run->out;
    EXPECT_EQ(run->err.find(canary), std::string::npos) << run->err;
  }
}

}  // namespace
}  // namespace tessaline::platform
