/*
 * Registers the framework's core commands on a Bridge and turns platform results into JSON
 * answers. The to_json overloads map positions, sizes, monitors, flags, numbers and themes to
 * JSON, with camelCase keys and null for a missing monitor or monitor name. answer picks the
 * overload by the result type and either resolves or rejects the responder. on_window looks up the
 * calling page's window before the inner function runs, and add_window_call builds each window
 * query and action that takes no arguments from a single call. Bridge finds these handlers only by
 * name, so they are known once add_core_commands has registered them.
 */
#include "bridge/core_commands.h"

#include "bridge/args.h"

namespace tessaline::bridge {

using platform::Monitor;
using platform::PhysicalPosition;
using platform::PhysicalSize;
using platform::LogicalSize;
using platform::Theme;
using platform::Window;
using platform::WindowPtr;

Json to_json(const PhysicalPosition& p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json to_json(const PhysicalSize& s) { return Json{{"width", s.width}, {"height", s.height}}; }
Json to_json(const Monitor& m) {
  // A monitor without a name gets a null "name" rather than an absent key.
  return Json{{"name", m.name ? Json(*m.name) : Json(nullptr)},
              {"position", to_json(m.position)},
              {"size", to_json(m.size)},
              {"workArea", Json{{"position", to_json(m.work_area_position)}, {"size", to_json(m.work_area_size)}}},
              {"scaleFactor", m.scale_factor}};
}

namespace {

using bridge::to_json;  // the public overloads above, next to the local ones below
Json to_json(const std::optional<Monitor>& m) { return m ? to_json(*m) : Json(nullptr); }
Json to_json(const std::vector<Monitor>& monitors) {
  Json out = Json::array();
  for (const auto& m : monitors) out.push_back(to_json(m));
  return out;
}
Json to_json(bool b) { return Json(b); }
Json to_json(double d) { return Json(d); }
// Any theme other than dark is written as "light".
Json to_json(Theme t) { return Json(t == Theme::dark ? "dark" : "light"); }

template <class T>
void answer(const Responder& responder, const Result<T>& result) {
  // A Result<void> resolves with null; any other result type needs a to_json overload visible
  // here, which is chosen by T.
  if (result) {
    if constexpr (std::is_void_v<T>) {
      responder.resolve(nullptr);
    } else {
      responder.resolve(to_json(*result));
    }
  } else {
    responder.reject(result.error());
  }
}

// A command that acts on the window whose page called it.
template <class F>
CommandHandler on_window(F f) {
  return [f](const AppHandle& app, const Invocation& inv, const Responder& responder) {
    // The window is looked up by label on every call, so a label with no window behind it is
    // answered as not found rather than reached.
    const WindowPtr window = app->get_window(inv.window_label);
    if (!window) {
      responder.reject("window \"" + inv.window_label + "\" not found");
      return;
    }
    f(*window, inv, responder);
  };
}

// The "width" and "height" arguments of a sizing command.
Result<LogicalSize> logical_size(const Invocation& inv) {
  // Width is read before height, so a call missing both reports width; number also takes integers,
  // so 800 gives 800.0.
  const Args args(inv);
  auto width = args.number("width");
  if (!width) return Err(width.error());
  auto height = args.number("height");
  if (!height) return Err(height.error());
  return LogicalSize{*width, *height};
}

// A window command without arguments whose answer is the call's result.
template <class Call>
void add_window_call(Bridge& bridge, const std::string& name, Call call) {
  // The name gets the core:window: prefix, so "center" registers as "core:window:center".
  bridge.add_command("core:window:" + name,
                     on_window([call](Window& w, const Invocation&, const Responder& r) { answer(r, call(w)); }));
}

}  // namespace

void add_core_commands(Bridge& bridge) {
  // These commands ignore any arguments and answer with one field of the application's
  // information.
  bridge.add_command("core:app:name", [](const AppHandle& app, const Invocation&, const Responder& r) {
    r.resolve(app->info().name);
  });
  bridge.add_command("core:app:version", [](const AppHandle& app, const Invocation&, const Responder& r) {
    r.resolve(app->info().version);
  });
  bridge.add_command("core:app:identifier", [](const AppHandle& app, const Invocation&, const Responder& r) {
    r.resolve(app->info().identifier);
  });
  bridge.add_command("core:event:emit", [](const AppHandle& app, const Invocation& inv, const Responder& r) {
    const Args args(inv);
    auto event = args.string("event");
    if (!event) return r.reject(event.error());
    // The payload is read directly, not through Args: any JSON value passes, and an absent payload
    // is sent as null.
    const auto payload = inv.args.find("payload");
    if (auto sent = app->emit(*event, payload == inv.args.end() ? Json(nullptr) : *payload); !sent) {
      return r.reject(sent.error());
    }
    r.resolve(nullptr);
  });

  add_window_call(bridge, "outer_position", [](Window& w) { return w.outer_position(); });
  add_window_call(bridge, "inner_position", [](Window& w) { return w.inner_position(); });
  add_window_call(bridge, "outer_size", [](Window& w) { return w.outer_size(); });
  add_window_call(bridge, "inner_size", [](Window& w) { return w.inner_size(); });
  add_window_call(bridge, "available_monitors", [](Window& w) { return w.available_monitors(); });
  add_window_call(bridge, "current_monitor", [](Window& w) { return w.current_monitor(); });
  add_window_call(bridge, "primary_monitor", [](Window& w) { return w.primary_monitor(); });
  add_window_call(bridge, "scale_factor", [](Window& w) { return w.scale_factor(); });
  add_window_call(bridge, "theme", [](Window& w) { return w.theme(); });
  add_window_call(bridge, "is_visible", [](Window& w) { return w.is_visible(); });
  add_window_call(bridge, "is_focused", [](Window& w) { return w.is_focused(); });
  add_window_call(bridge, "is_maximized", [](Window& w) { return w.is_maximized(); });
  add_window_call(bridge, "is_minimized", [](Window& w) { return w.is_minimized(); });
  add_window_call(bridge, "is_fullscreen", [](Window& w) { return w.is_fullscreen(); });
  add_window_call(bridge, "toggle_maximize", [](Window& w) { return w.toggle_maximize(); });
  add_window_call(bridge, "start_dragging", [](Window& w) { return w.start_dragging(); });
  add_window_call(bridge, "center", [](Window& w) { return w.center(); });
  add_window_call(bridge, "show", [](Window& w) { return w.show(); });
  add_window_call(bridge, "hide", [](Window& w) { return w.hide(); });
  add_window_call(bridge, "set_focus", [](Window& w) { return w.set_focus(); });

  bridge.add_command("core:window:set_position", on_window([](Window& w, const Invocation& inv, const Responder& r) {
                       const Args args(inv);
                       // x is read before y, and each must be an integer; a value such as 1.5 is
                       // refused as the wrong type.
                       auto x = args.integer("x");
                       if (!x) return r.reject(x.error());
                       auto y = args.integer("y");
                       if (!y) return r.reject(y.error());
                       answer(r, w.set_position({static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y)}));
                     }));
  bridge.add_command("core:window:set_size", on_window([](Window& w, const Invocation& inv, const Responder& r) {
                       // An argument error is answered as a rejection before the window is
                       // touched.
                       auto size = logical_size(inv);
                       if (!size) return r.reject(size.error());
                       answer(r, w.set_size(*size));
                     }));
  bridge.add_command("core:window:set_min_size", on_window([](Window& w, const Invocation& inv, const Responder& r) {
                       auto size = logical_size(inv);
                       if (!size) return r.reject(size.error());
                       answer(r, w.set_min_size(*size));
                     }));
  // Windows are never closed or created from a page; the names exist only to be refused.
  for (const char* name : {"core:window:close", "core:window:create"}) {
    bridge.add_command(name, [](const AppHandle&, const Invocation& inv, const Responder& r) {
      r.reject(inv.command + " is not supported");
    });
  }
  // Registered directly rather than through add_window_call because its name carries the
  // core:webview: prefix.
  bridge.add_command("core:webview:toggle_devtools", on_window([](Window& w, const Invocation&, const Responder& r) {
                       answer(r, w.toggle_devtools());
                     }));
}

}  // namespace tessaline::bridge
