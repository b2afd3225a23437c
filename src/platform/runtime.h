// Building and running the application on a backend. The shell fills an AppSpec; the backend
// (gtk/ on Linux) turns it into windows, web views, scheme handlers, the page bridge and the
// menu, then runs the event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/ipc.h"
#include "platform/opener.h"
#include "platform/origin.h"
#include "platform/scheme.h"
#include "support/bytes.h"
#include "support/workers.h"

namespace tessaline::platform {

// Colours as 0xRRGGBB, one for a light and one for a dark desktop.
struct ThemedColour {
  std::uint32_t light = 0xffffff;
  std::uint32_t dark = 0x000000;
};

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
  // What the view shows wherever its page has drawn nothing (yet), following the desktop's
  // light or dark preference: the page's own background, so that the window shows no other
  // colour before the page. Unset: the web view's default, white.
  std::optional<ThemedColour> background;
  // The page the window goes back to when it loses its own: a failed load, a redirect or
  // commit that its navigation rules refuse, an ended web process (platform/page_recovery.h).
  // Empty: the window keeps the web view's own handling (an error page, a blank view).
  std::string home_url;
};

enum class RunEvent { ready, reopen, exit_requested };

struct AppSpec {
  AppInfo info;
  std::vector<WindowConfig> windows;
  std::string main_window = "main";  // the window WebDriver drives
  bool devtools = false;
  // The pages that get the bridge, and the only places the windows' top-level navigation may
  // go; other web, mail and phone links go to `opener`.
  TrustedOrigins trusted_origins;
  std::shared_ptr<SystemOpener> opener;  // null: such links are refused
  // Every message a trusted page posts; null: no bridge.
  MessageHandler on_message;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  // The application icon as PNG images in several sizes, for every window and dialog; the
  // window manager picks the size it needs. Empty: the desktop's default icon.
  std::vector<Bytes> icons;
  // The background threads of the application. The runtime stops them once its loop has ended
  // (Workers::shutdown) before run() returns; null: the runtime makes its own.
  std::shared_ptr<Workers> workers;
  // Called on the UI thread, at most once per window, when a window's home page keeps
  // failing or its web process keeps ending: from then on the pages are to come from the
  // files built into the application, for the rest of the run. May be null.
  std::function<void()> use_builtin_pages;
  // Called on the UI thread when the user asks, from outside the window (a notification), for a
  // page of the dashboard by name (Notification::page). May be null.
  std::function<void(const AppHandle&, std::string_view page)> on_open_page;
  // Runs once on the UI thread when the loop is ready, before RunEvent::ready is delivered.
  std::function<void(const AppHandle&)> setup;
  // The arguments of a launch, without the program's name, on the UI thread: this process's
  // own (`first`, before `setup`), then those of every later launch of the program that
  // handed over to this instance (before its RunEvent::reopen). May be null.
  std::function<void(const AppHandle&, const std::vector<std::string>& arguments, bool first)> on_launch;
};

class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual AppHandle handle() const = 0;
  // Runs the event loop until the application exits, then stops the workers: queued file work
  // is finished, network and process waits are cancelled. Gives the process exit status. When
  // a worker is still busy after the quit's bound, the process ends right there, with that
  // status, without running static destructors under its feet.
  virtual int run(std::function<void(const AppHandle&, RunEvent)> on_event) = 0;
};

}  // namespace tessaline::platform
