// The native half of the page bridge (see scripts/world.js and page.js for the page half,
// embedded into the backend at build time).
//
// Each window's content manager registers the message handler "tessaline" in the isolated
// script world "tessaline-bridge", where page scripts and iframes cannot see it, and injects
// the two bridge scripts at document start into the top frame of allow-listed pages only:
// the world script into the isolated world, the page script (window.tessaline) into the
// page's own world. They talk through CustomEvents on `document` whose detail is JSON text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <webkit2/webkit2.h>

#include "platform/gtk/ui_thread.h"
#include "platform/ipc.h"
#include "platform/linux/gobject_ptr.h"
#include "support/json_fwd.h"

namespace tessaline::platform::gtk {

inline constexpr const char* kBridgeWorld = "tessaline-bridge";
inline constexpr const char* kBridgeHandler = "tessaline";

// A content manager with the handler registered and the bridge scripts injected into the top
// frame of pages whose origin is one of `origins` ("scheme://host[:port]", as
// TrustedOrigins::list gives them); no scripts when `origins` is empty. UI thread.
GObjectPtr<WebKitUserContentManager> make_content_manager(const std::vector<std::string>& origins);

// The text the world script posted; an error for a value that is no string. Its length is the
// bridge's to judge. UI thread.
Result<std::string> message_text(JSCValue* value);

// A Responder callback that answers `reply` exactly once on the UI thread: the value as JSON
// text (the world script parses it) or the error text.
Responder::Callback reply_callback(WebKitScriptMessageReply* reply, JSCContext* context,
                                   std::shared_ptr<UiThread> ui);

// The script, run in the bridge world, that hands `message` (the JSON text of an event) to the
// page script as a CustomEvent, if the document it runs in is of one of `origins`. The check
// runs in the document that receives the event, not against the view's URI, which names a
// new page before its document replaces the old one. Any thread.
std::string emit_script(std::string_view message, const std::vector<std::string>& origins);

// JSON text that never throws: invalid UTF-8 is replaced, everything else escaped to ASCII.
std::string safe_dump(const Json& value);

}  // namespace tessaline::platform::gtk
