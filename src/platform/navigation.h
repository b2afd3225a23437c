// Where the main window's web view may go. The window shows the dashboard and nothing else:
// a page of another site in it would have no address bar, no way back and the look of the
// application. Links to the web and to mail or phone handlers still work, in the programs the
// user chose for them.
#pragma once

#include <string_view>

#include "platform/origin.h"

namespace tessaline::platform {

enum class NavigationKind {
  top_level,   // the main frame of the window, by a link, a script, a form, a redirect or a load
  new_window,  // a request to open another window (target="_blank", window.open)
  any_frame,   // a navigation of some frame, the main one or an iframe, not known which
};

enum class NavigationVerdict {
  allow,            // the web view goes there
  open_externally,  // refused here; the system's default handler opens it
  load_in_window,   // no new window; the window that asked for one goes there itself
  refuse,           // refused, nothing opens
};

// What the web view knows of a navigation before it starts.
struct NavigationRequest {
  std::string_view uri;
  NavigationKind kind = NavigationKind::top_level;
  // Started by the user's input (a click, a key), not by a script or a redirect on its own.
  bool user_gesture = false;
  // The activation of a link, as opposed to a form, a script, a reload or history.
  bool link_click = false;
  // Control or Shift was held during that activation: the user asked for the link elsewhere.
  bool control_or_shift = false;
  // A step of a navigation already under way: the server answered the last request with a
  // redirect to `uri`.
  bool redirect = false;
};

// The schemes whose targets the system's default handlers open: http, https, mailto and tel
// (compared without case).
bool opened_by_the_system(std::string_view scheme);

// The rules, for every backend:
// - http, https, mailto and tel targets of other origins are handed to the system at the top
//   level and from new-window requests (target="_blank"); file:, data:, javascript: and every
//   other scheme are refused there.
// - A link clicked with Control or Shift held, to an http, https, mailto or tel target that
//   is not one of the dashboard's own pages, is not followed in any frame but handed to the
//   system. So is a plain click on a link to an http or https page of another origin: the
//   system gets it before anything is asked of that site, so an unreachable or redirecting
//   site cannot leave the window on an error page. (The backend cannot tell the frame of a
//   navigation when it is asked; a clicked link of that kind inside an iframe opens in the
//   system too, rather than in the frame.)
// - A redirect may lead only to an http or https page or to one of the dashboard's own, in any
//   frame: a server's answer never turns a load into data:, about:, file: or another scheme.
// - The dashboard's own pages never open outside the window (no other program would show
//   them with the bridge): a clicked link to one that asks for a new window loads in the
//   window instead; a script asking for one gets nothing, since the application has exactly
//   one window.
// - A frame may load what the page asks for except files (a frame of another origin never
//   reaches the bridge, it is not injected there, but a file: frame would show the user's
//   files inside the dashboard) and mail or phone targets, which never load anywhere:
//   clicked (`user_gesture`), they open their handler.
NavigationVerdict decide_navigation(const TrustedOrigins& trusted, const NavigationRequest& request);
inline NavigationVerdict decide_navigation(const TrustedOrigins& trusted, std::string_view uri, NavigationKind kind,
                                           bool user_gesture = false) {
  return decide_navigation(trusted, NavigationRequest{.uri = uri, .kind = kind, .user_gesture = user_gesture});
}

// Whether a download may go ahead: only when the page in the window and the downloaded URL
// are both of a trusted origin. A page of another origin (a frame, say) never gets to write
// into the user's folders.
bool download_allowed(const TrustedOrigins& trusted, std::string_view page_uri, std::string_view download_uri);

}  // namespace tessaline::platform
