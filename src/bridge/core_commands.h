// The framework's own commands ("core:..."), available to pages within their capability:
// application information, events, window queries and a few window actions. Moving,
// resizing, showing, hiding, closing and creating windows exist as commands so that a page
// asking for them is refused by the permission check rather than told they are unknown; no
// capability of this application grants them.
#pragma once

#include "bridge/bridge.h"

namespace tessaline::bridge {

void add_core_commands(Bridge& bridge);

Json to_json(const platform::PhysicalPosition& p);
Json to_json(const platform::PhysicalSize& s);
Json to_json(const platform::Monitor& m);

}  // namespace tessaline::bridge
