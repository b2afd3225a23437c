// One native window with its web view. Handles are shared: the shell, event handlers and
// timers each keep their own std::shared_ptr<Window>.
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

#include "platform/origin.h"
#include "platform/types.h"
#include "support/result.h"

namespace tessaline::platform {

// What a window is allowed to do, fixed when it is created.
struct WindowRules {
  TrustedOrigins trusted;  // the only origins its top-level navigation may reach
  bool devtools = false;   // whether this build has developer tools
};

// The checks of the methods that have rules (sizes, URLs, developer tools) are written here
// once; a backend implements the matching *_impl and is only called with input that passed.
class Window {
 public:
  virtual ~Window() = default;

  const std::string& label() const { return label_; }
  const WindowRules& rules() const { return rules_; }

  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> set_focus() = 0;
  // Points the web view at `url`; fails for a text that is no URL and for a page the window
  // may not show (see navigation.h).
  Result<void> navigate(std::string_view url);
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
  // Content size; both sides must be positive (and finite).
  Result<void> set_size(PhysicalSize size);
  Result<void> set_size(LogicalSize size);
  // Minimum content size, positive; nothing removes the minimum.
  Result<void> set_min_size(std::optional<LogicalSize> size);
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
  Result<void> toggle_devtools();

  // Installs the one handler for this window's events, replacing any earlier one. Called on
  // the UI thread. A close request never closes the window: the handler decides (the shell
  // hides it).
  virtual void on_event(std::function<void(const WindowEvent&)> handler) = 0;

 protected:
  Window(std::string label, WindowRules rules) : label_(std::move(label)), rules_(std::move(rules)) {}

  virtual Result<void> navigate_impl(const std::string& url) = 0;
  virtual Result<void> set_size_impl(PhysicalSize size) = 0;
  virtual Result<void> set_size_impl(LogicalSize size) = 0;
  virtual Result<void> set_min_size_impl(std::optional<LogicalSize> size) = 0;
  virtual Result<void> toggle_devtools_impl() = 0;

 private:
  const std::string label_;
  const WindowRules rules_;
};

using WindowPtr = std::shared_ptr<Window>;

}  // namespace tessaline::platform
