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
  refuse,           // refused, nothing opens
};

// http, https, mailto and tel targets are handed to the system; file:, data:, javascript: and
// every other scheme are refused at the top level. A frame may load what the page asks for
// except files (a frame of another origin never reaches the bridge, it is not injected there,
// but a file: frame would show the user's files inside the dashboard) and mail or phone
// targets, which never load anywhere: clicked (`user_gesture`), they open their handler.
NavigationVerdict decide_navigation(const TrustedOrigins& trusted, std::string_view uri, NavigationKind kind,
                                    bool user_gesture = false);

// Whether a download may go ahead: only when the page in the window and the downloaded URL
// are both of a trusted origin. A page of another origin (a frame, say) never gets to write
// into the user's folders.
bool download_allowed(const TrustedOrigins& trusted, std::string_view page_uri, std::string_view download_uri);

}  // namespace tessaline::platform
