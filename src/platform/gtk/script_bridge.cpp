#include "platform/gtk/script_bridge.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "support/embedded.h"
#include "support/json.h"

// The page half of the bridge, embedded from scripts/ at build time.
const tessaline::EmbeddedTable& bridge_script_files();

namespace tessaline::platform::gtk {
namespace {

// Shared with world.js: the event the world script dispatches to the page script.
constexpr const char* kToPageEvent = "tessaline-bridge:to-page";

void unref_reply(WebKitScriptMessageReply* reply) { webkit_script_message_reply_unref(reply); }
void unref_context(JSCContext* context) { g_object_unref(context); }

void answer(WebKitScriptMessageReply* reply, JSCContext* context, const Result<Json>& result) {
  if (!result) {
    webkit_script_message_reply_return_error_message(reply, result.error().c_str());
    return;
  }
  const std::string text = safe_dump(*result);
  GObjectPtr<JSCValue> value = adopt(jsc_value_new_string(context, text.c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
}

struct BridgeScripts {
  std::string page;
  std::string world;
};

// Both scripts are part of this program; a missing one is a broken build, not a condition
// that ordinary input can reach.
const BridgeScripts& bridge_scripts() {
  static const BridgeScripts scripts = [] {
    const AssetTable table(bridge_script_files());
    auto text = [&table](std::string_view name) {
      auto asset = table.lookup(name);
      if (!asset) {
        std::fprintf(stderr, "the bridge script %.*s is missing from this build\n", static_cast<int>(name.size()),
                     name.data());
        std::abort();
      }
      return std::string(asset->bytes.begin(), asset->bytes.end());
    };
    return BridgeScripts{text("page.js"), text("world.js")};
  }();
  return scripts;
}

// The URL pattern WebKit matches for an origin: "http://localhost:3100" -> "http://localhost/*".
std::string pattern_for(const std::string& origin) {
  const auto host = origin.find("://");
  const auto colon = host == std::string::npos ? std::string::npos : origin.find(':', host + 3);
  return origin.substr(0, colon) + "/*";
}

}  // namespace

std::string safe_dump(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

GObjectPtr<WebKitUserContentManager> make_content_manager(const std::vector<std::string>& origins) {
  GObjectPtr<WebKitUserContentManager> manager = adopt(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(manager.get(), kBridgeHandler,
                                                                          kBridgeWorld);
  if (origins.empty()) return manager;
  const auto& scripts = bridge_scripts();

  // WebKit's URL patterns have no port: "tessaline-app://localhost/*" also matches
  // tessaline-app://localhost:8080/, and a pattern that names a port matches nothing. The
  // patterns therefore leave the port out, and each script runs only when the page's origin
  // is exactly one of the allowed ones.
  std::vector<std::string> patterns;
  for (const std::string& origin : origins) patterns.push_back(pattern_for(origin));
  std::vector<const gchar*> allow;
  for (const std::string& pattern : patterns) allow.push_back(pattern.c_str());
  allow.push_back(nullptr);

  const std::string guard = "if (" + safe_dump(Json(origins)) + ".indexOf(location.origin) !== -1) {\n";
  const std::string guarded_world = guard + scripts.world + "\n}\n";
  const std::string guarded_page = guard + scripts.page + "\n}\n";

  WebKitUserScript* world = webkit_user_script_new_for_world(
      guarded_world.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kBridgeWorld, allow.data(), nullptr);
  webkit_user_content_manager_add_script(manager.get(), world);
  webkit_user_script_unref(world);

  WebKitUserScript* page = webkit_user_script_new(guarded_page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(),
                                                  nullptr);
  webkit_user_content_manager_add_script(manager.get(), page);
  webkit_user_script_unref(page);
  return manager;
}

Result<std::string> message_text(JSCValue* value) {
  if (!jsc_value_is_string(value)) return Err("invalid command message: not a text");
  GCharPtr text(jsc_value_to_string(value));
  if (!text) return Err("invalid command message: not a text");
  return std::string(text.get());
}

Responder::Callback reply_callback(WebKitScriptMessageReply* reply, JSCContext* context,
                                   std::shared_ptr<UiThread> ui) {
  auto held_reply = ui_bound(webkit_script_message_reply_ref(reply), unref_reply, ui);
  auto held_context = ui_bound(static_cast<JSCContext*>(g_object_ref(context)), unref_context, ui);
  return [held_reply, held_context, ui = std::move(ui)](Result<Json> result) {
    if (ui->is_current()) {
      answer(held_reply.get(), held_context.get(), result);
      return;
    }
    ui->post([held_reply, held_context, result = std::move(result)]() {
      answer(held_reply.get(), held_context.get(), result);
    });
  };
}

std::string emit_script(std::string_view message, const std::vector<std::string>& origins) {
  // The JSON text becomes a JSON string literal, which is also a valid JavaScript literal.
  return "if (" + safe_dump(Json(origins)) + ".indexOf(location.origin) !== -1) document.dispatchEvent(new CustomEvent(\"" +
         kToPageEvent + "\", {detail: " + safe_dump(Json(std::string(message))) + "}));";
}

}  // namespace tessaline::platform::gtk
