// The dialog extension: the system's own dialogs for the dashboard, each modal to the window
// whose page asked and answered when the user is done with it.
//
//   dialog:message {title?, message, kind?: "info" | "warning" | "error"}  -> null, once dismissed
//   dialog:open {multiple?, directory?, filters?}  -> null (cancelled), a path, or with
//                                                      "multiple" a list of paths
//   dialog:save {defaultPath?, filters?}           -> null (cancelled) or a path
//
// filters: [{"name": text, "extensions": ["png", "jpg"]}], extensions without the dot, "*"
// for every file. Arguments marked ? may be absent or null.
#pragma once

#include <memory>

#include "bridge/bridge.h"
#include "platform/dialogs.h"

namespace tessaline::extensions {

// Each call's arguments as the dialog to show, or the argument error that names the key.
Result<platform::MessageDialog> message_dialog(const bridge::Invocation& call);
Result<platform::OpenDialog> open_dialog(const bridge::Invocation& call);
// "defaultPath": an absolute path to a folder (one that exists, or one ending in "/") starts
// the dialog there; any other absolute path starts it in that path's folder with its name
// typed in; a relative path gives the name only (its last part). Touches the file system.
Result<platform::SaveDialog> save_dialog(const bridge::Invocation& call);

// The answer of dialog:open: null when nothing was chosen; with `multiple`, the list of
// paths; else the one path.
Json open_answer(const platform::ChosenPaths& chosen, bool multiple);

// Adds the three commands, showing their dialogs through `dialogs`. Without dialogs (a
// backend that has none) the names are known and every call is answered as not available.
void install_dialog(bridge::Bridge& bridge, std::shared_ptr<platform::Dialogs> dialogs);

}  // namespace tessaline::extensions
