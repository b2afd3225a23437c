#include "platform/gtk/scheme_requests.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <libsoup/soup.h>

#include "platform/gtk/c_callback.h"
#include "platform/linux/gobject_ptr.h"
#include "support/guard.h"
#include "support/text.h"

namespace tessaline::platform::gtk {
namespace {

struct SchemeEntry {
  SchemeHandler handler;
  std::weak_ptr<App> app;
  std::shared_ptr<UiThread> ui;
};

void finish_on_ui(WebKitURISchemeRequest* request, SchemeResponse response) {
  // The body's bytes are handed to GLib as they are: the GBytes owns the vector and frees it.
  auto body = std::make_unique<Bytes>(std::move(response.body));
  const gsize size = body->size();
  const void* data = body->data();
  GBytes* bytes = g_bytes_new_with_free_func(data, size, [](gpointer owned) { std::unique_ptr<Bytes>(static_cast<Bytes*>(owned)); },
                                             body.release());
  GObjectPtr<GInputStream> stream = adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);

  GObjectPtr<WebKitURISchemeResponse> answer = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(answer.get(), response.status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    // A page load needs the content type set on the response itself, not only as a header.
    if (equals_ignoring_ascii_case(name, "Content-Type")) {
      webkit_uri_scheme_response_set_content_type(answer.get(), value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer.get(), headers);  // takes `headers`
  webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

void unref_request(WebKitURISchemeRequest* request) { g_object_unref(request); }

// One request waiting for its answer. Shared by every copy of the SchemeResponder.
class PendingRequest {
 public:
  PendingRequest(WebKitURISchemeRequest* request, std::shared_ptr<UiThread> ui)
      : request_(ui_bound(static_cast<WebKitURISchemeRequest*>(g_object_ref(request)), unref_request, ui)),
        ui_(std::move(ui)) {}
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

  ~PendingRequest() {
    if (answered_.load()) return;
    auto fail = [request = request_]() {
      GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the scheme handler gave no response"));
      webkit_uri_scheme_request_finish_error(request.get(), error.get());
    };
    if (ui_->is_current()) {
      fail();
    } else {
      ui_->post(fail);  // dropped after the loop's end: nothing is left to answer
    }
  }

  void respond(SchemeResponse response) {
    if (answered_.exchange(true)) return;  // exactly once
    // Always through the queue, even on the UI thread: the handler may answer inside its own
    // call, and WebKit expects the callback to return first.
    ui_->post([request = request_, response = std::move(response)]() mutable {
      finish_on_ui(request.get(), std::move(response));
    });
  }

 private:
  std::shared_ptr<WebKitURISchemeRequest> request_;  // released on the UI thread
  std::shared_ptr<UiThread> ui_;
  std::atomic<bool> answered_{false};
};

SchemeRequest to_request(WebKitURISchemeRequest* request) {
  SchemeRequest out;
  const gchar* method = webkit_uri_scheme_request_get_http_method(request);
  out.method = method != nullptr ? method : "GET";
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  out.uri = uri != nullptr ? uri : "";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer data) {
          static_cast<Headers*>(data)->emplace_back(name, value);
        },
        &out.headers);
  }
  // The body of a request (a fetch with a body) is never read: nothing here serves uploads.
  return out;
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const SchemeEntry& entry = *static_cast<SchemeEntry*>(data);
  auto pending = std::make_shared<PendingRequest>(request, entry.ui);
  AppHandle app = entry.app.lock();
  if (!app) return;  // shutting down: `pending` finishes the request with an error
  SchemeResponder responder = [pending](SchemeResponse response) {
    pending->respond(std::move(response));
  };
  const auto handled = guarded("the scheme handler", [&] { entry.handler(app, to_request(request), responder); });
  if (!handled) responder(internal_error());
}

}  // namespace

void register_scheme(WebKitWebContext* context, const std::string& scheme, SchemeHandler handler,
                     std::weak_ptr<App> app, std::shared_ptr<UiThread> ui) {
  auto entry = std::make_unique<SchemeEntry>(SchemeEntry{std::move(handler), std::move(app), std::move(ui)});
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), c_callback<&on_request>, entry.release(),
      [](gpointer owned) { std::unique_ptr<SchemeEntry>(static_cast<SchemeEntry*>(owned)); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tessaline::platform::gtk
