// One native window with its web view. Handles are shared: the shell, event handlers and
// delayed-save threads each keep their own std::shared_ptr<Window>.
//
// Threads: every method may be called from any thread. Backends run the native work on the
// UI thread and wait for it when called from another thread; a call made on the UI thread
// runs directly. Errors are texts for the caller to log or pass on unchanged.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"
#include "support/result.h"

namespace tessaline::platform {

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> set_focus() = 0;
  // Points the web view at `url`; fails for a URL the web view cannot load.
  virtual Result<void> navigate(std::string_view url) = 0;
  // The web view's current URI, as the view reports it.
  virtual Result<std::string> url() const = 0;

  virtual Result<std::vector<Monitor>> available_monitors() const = 0;
  // The monitor the window is on; nothing when the system cannot tell.
  virtual Result<std::optional<Monitor>> current_monitor() const = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() const = 0;
  virtual Result<double> scale_factor() const = 0;

  // The outer frame. With client-side decorations and an overlay title bar the content
  // covers the whole frame, so outer and inner geometry are the same.
  virtual Result<PhysicalPosition> outer_position() const = 0;
  virtual Result<PhysicalSize> outer_size() const = 0;
  virtual Result<PhysicalPosition> inner_position() const = 0;
  virtual Result<PhysicalSize> inner_size() const = 0;

  virtual Result<void> set_position(PhysicalPosition position) = 0;
  // Content size.
  virtual Result<void> set_size(PhysicalSize size) = 0;
  virtual Result<void> set_size(LogicalSize size) = 0;
  // Minimum content size; nothing removes the minimum.
  virtual Result<void> set_min_size(std::optional<LogicalSize> size) = 0;
  // Centres the window in the work area of the monitor it is on.
  virtual Result<void> center() = 0;

  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_focused() const = 0;
  virtual Result<bool> is_maximized() const = 0;
  virtual Result<bool> is_minimized() const = 0;
  virtual Result<bool> is_fullscreen() const = 0;
  virtual Result<Theme> theme() const = 0;
  virtual Result<void> toggle_maximize() = 0;
  virtual Result<void> set_fullscreen(bool fullscreen) = 0;
  // Starts a move of the window by the pointer, as a press on a title bar would; called while
  // a primary button press on the page is in progress.
  virtual Result<void> start_dragging() = 0;
  // Opens or closes the web inspector; an error where developer tools are not built in.
  virtual Result<void> toggle_devtools() = 0;

  // Installs the one handler for this window's events, replacing any earlier one. Called on
  // the UI thread. A close request never closes the window: the handler decides (the shell
  // hides it).
  virtual void on_event(std::function<void(const WindowEvent&)> handler) = 0;
};

using WindowPtr = std::shared_ptr<Window>;

}  // namespace tessaline::platform
