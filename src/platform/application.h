// Building and running the application on a backend. The shell fills an AppSpec; the backend
// (gtk/ on Linux) turns it into windows, the web view, the scheme handlers, the bridge and the
// menu, then runs the event loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frontend_protocol/serve.h"
#include "platform/app.h"
#include "platform/bridge.h"

namespace tessaline::platform {

struct WindowConfig {
  std::string label;
  std::string title;  // not drawn: the title bar is an overlay without text
  LogicalSize size{800, 600};
  // The first page, before the shell navigates: a URL of a registered scheme, or of the
  // development server.
  std::string url;
  bool visible = true;
  bool focused = true;
  bool resizable = true;
  bool drag_drop = true;  // dropping files on the view is allowed but never navigates away
};

// A one-shot answer to a scheme request; may be called from any thread, exactly once.
using SchemeResponder = std::function<void(frontend_protocol::Response)>;
// Called on the UI thread for each request; must not block it.
using SchemeHandler =
    std::function<void(const AppHandle&, frontend_protocol::Request, SchemeResponder)>;

enum class RunEvent { ready, reopen, exit_requested };

struct AppSpec {
  AppInfo info;
  std::vector<WindowConfig> windows;
  bool devtools = false;
  std::shared_ptr<const Bridge> bridge;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  // Runs once on the UI thread when the loop is ready, before RunEvent::ready is delivered.
  std::function<void(const AppHandle&)> setup;
  // The bridge's page-side scripts, injected at document start into the top frame of trusted
  // pages: `page_script` into the page's world (defines window.tessaline), `world_script` into
  // the isolated world that alone can reach the native message handler.
  std::string page_script;
  std::string world_script;
};

class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual AppHandle handle() const = 0;
  // Runs the event loop until the application exits; gives the process exit status.
  virtual int run(std::function<void(const AppHandle&, RunEvent)> on_event) = 0;
};

}  // namespace tessaline::platform
