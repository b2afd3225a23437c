// The credential store on Linux: one item per (service, account) in the Secret Service's
// default collection, reached through libsecret. Any thread may call: each call runs its D-Bus
// traffic on a main context of its own, never on the UI thread's.
#include <libsecret/secret.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/credential_store.h"
#include "platform/linux/gobject_ptr.h"
#include "support/log.h"
#include "support/utf8.h"

namespace tessaline::platform {
namespace {

// Matched on the two attributes alone (DONT_MATCH_NAME): whoever reads the item back, the
// daemon included, names it by service and account, whatever schema it was written under.
const SecretSchema kTokenSchema = {
    "com.tessaline.agentd.token",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// How long `contains` waits for the Secret Service. It runs on the UI thread, where a bus
// that accepts the connection and then never answers would otherwise freeze the window.
constexpr guint kContainsLimitMs = 1000;

struct SecretValueUnref {
  void operator()(SecretValue* value) const {
    if (value != nullptr) secret_value_unref(value);  // libsecret wipes the copy it holds
  }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

struct ObjectListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ObjectListPtr = std::unique_ptr<GList, ObjectListFree>;

struct MainContextUnref {
  void operator()(GMainContext* context) const {
    if (context != nullptr) g_main_context_unref(context);
  }
};
using MainContextPtr = std::unique_ptr<GMainContext, MainContextUnref>;

struct SourceDestroy {
  void operator()(GSource* source) const {
    if (source == nullptr) return;
    g_source_destroy(source);
    g_source_unref(source);
  }
};
using SourcePtr = std::unique_ptr<GSource, SourceDestroy>;

// Attribute values travel as D-Bus strings and are handed to libsecret as C strings: a NUL
// byte would silently name a different item, and text that is not UTF-8 cannot be sent.
bool nameable(std::string_view text) { return text.find('\0') == std::string_view::npos && utf8::valid(text); }

std::string item_name(std::string_view service, std::string_view account) {
  std::string name(service);
  name += '/';
  name += account;
  return name;
}

std::string error_text(const glib::GErrorPtr& error, std::string_view fallback) {
  return error && error->message != nullptr ? std::string(error->message) : std::string(fallback);
}

void on_search_done(GObject* /*source*/, GAsyncResult* result, gpointer data) {
  auto* slot = static_cast<glib::GObjectPtr<GAsyncResult>*>(data);
  *slot = glib::retain(result);
}

gboolean cancel_now(gpointer cancellable) {
  g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
  return G_SOURCE_REMOVE;
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<void> store(std::string_view service, std::string_view account, std::string_view secret) override {
    if (!nameable(service) || !nameable(account)) return Err(unnameable_text());
    const std::string service_text(service);
    const std::string account_text(account);
    const std::string label = "Tessaline agent daemon token (" + account_text + ")";
    // Copied straight into libsecret's own memory, which it clears when the value goes; no
    // NUL-terminated copy of the secret is made here.
    SecretValuePtr value(secret_value_new(secret.empty() ? "" : secret.data(), static_cast<gssize>(secret.size()),
                                          "text/plain"));
    GError* raw = nullptr;
    // CreateItem with "replace": an item with the same attributes in the collection gets the
    // new secret and label instead of a second item appearing beside it.
    const gboolean stored =
        secret_password_store_binary_sync(&kTokenSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr,
                                          &raw, "service", service_text.c_str(), "account", account_text.c_str(), nullptr);
    glib::GErrorPtr error(raw);
    if (!stored) {
      return Err("could not store the secret of " + item_name(service, account) +
                 " in the Secret Service: " + error_text(error, "no reason given"));
    }
    return {};
  }

  bool contains(std::string_view service, std::string_view account) override {
    if (!nameable(service) || !nameable(account)) return false;
    const std::string service_text(service);
    const std::string account_text(account);

    // The asynchronous search on a context of our own, so that a timer on the same context
    // can cancel it; libsecret's blocking calls offer no such place.
    MainContextPtr context(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    glib::GObjectPtr<GCancellable> cancellable = glib::adopt(g_cancellable_new());
    SourcePtr timer(g_timeout_source_new(kContainsLimitMs));
    g_source_set_callback(timer.get(), cancel_now, cancellable.get(), nullptr);
    g_source_attach(timer.get(), context.get());

    glib::GObjectPtr<GAsyncResult> done;
    // SEARCH_NONE: no unlock, no prompt, no secrets; items of a locked collection are found
    // all the same, and they count, since the item exists.
    secret_password_search(&kTokenSchema, SECRET_SEARCH_NONE, cancellable.get(), on_search_done, &done, "service",
                           service_text.c_str(), "account", account_text.c_str(), nullptr);
    while (!done) g_main_context_iteration(context.get(), TRUE);
    timer.reset();
    g_main_context_pop_thread_default(context.get());

    GError* raw = nullptr;
    ObjectListPtr found(secret_password_search_finish(done.get(), &raw));
    glib::GErrorPtr error(raw);
    if (error) {
      const std::string why = g_cancellable_is_cancelled(cancellable.get())
                                  ? "no answer from the Secret Service within " + std::to_string(kContainsLimitMs) + " ms"
                                  : error_text(error, "no reason given");
      log::debug(log::target::shell, "credential store: {} reads as absent: {}", item_name(service, account), why);
      return false;
    }
    return found != nullptr;
  }

  Result<std::optional<std::string>> lookup(std::string_view service, std::string_view account) override {
    if (!nameable(service) || !nameable(account)) return Err(unnameable_text());
    const std::string service_text(service);
    const std::string account_text(account);
    const auto failed = [&](const glib::GErrorPtr& error, std::string_view fallback) {
      return Err("could not read the secret of " + item_name(service, account) +
                 " from the Secret Service: " + error_text(error, fallback));
    };

    GError* raw = nullptr;
    // A search rather than secret_password_lookup: that one answers "nothing" both for a
    // missing item and for one whose collection stayed locked, and those must differ here.
    ObjectListPtr found(secret_password_search_sync(&kTokenSchema,
                                                    static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK |
                                                                                   SECRET_SEARCH_LOAD_SECRETS),
                                                    nullptr, &raw, "service", service_text.c_str(), "account",
                                                    account_text.c_str(), nullptr));
    glib::GErrorPtr error(raw);
    if (error) return failed(error, "no reason given");
    if (!found) return std::optional<std::string>();

    auto* item = static_cast<SecretRetrievable*>(found->data);
    SecretValuePtr value(secret_retrievable_retrieve_secret_sync(item, nullptr, &raw));
    error.reset(raw);
    if (!value) return failed(error, "the item is locked");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // Built in place, so the only copy outside libsecret's cleared memory is the caller's.
    return Result<std::optional<std::string>>(tl::in_place, std::in_place, bytes, length);
  }

  Result<void> remove_all(std::string_view service) override {
    if (!nameable(service)) return Err(unnameable_text());
    const std::string service_text(service);
    GError* raw = nullptr;
    // Clears every item that carries the attribute, whatever its account: FALSE without an
    // error only says that there was none.
    (void)secret_password_clear_sync(&kTokenSchema, nullptr, &raw, "service", service_text.c_str(), nullptr);
    glib::GErrorPtr error(raw);
    if (error) {
      return Err("could not delete the items of " + service_text +
                 " from the Secret Service: " + error_text(error, "no reason given"));
    }
    return {};
  }

 private:
  static std::string unnameable_text() {
    return "the Secret Service names items by UTF-8 text without NUL bytes; the service or account is not such text";
  }
};

}  // namespace

std::shared_ptr<CredentialStore> secret_service_store() {
  static const auto store = std::make_shared<SecretServiceStore>();
  return store;
}

}  // namespace tessaline::platform
