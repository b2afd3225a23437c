// The opener extension: links, files and folders shown in the programs the user chose for
// them.
//
//   opener:open_url {url}             an http, https, mailto or tel URL, in its default handler
//   opener:open_path {path}           an existing file or folder, by absolute path, in its
//                                     default application
//   opener:reveal_item_in_dir {path}  the file manager, showing the item selected
//
// Each answers null once the program has been started (it does not wait for the program to
// finish), or an error text. The lookups and the D-Bus request run on the waiting lane
// (support/workers.h), so the window stays responsive while a handler starts.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "platform/file_manager.h"
#include "platform/opener.h"
#include "support/result.h"

namespace tessaline::extensions {

// `url` unchanged when it may go to the system's default handler: an http or https URL with
// a host, or a mailto or tel URL. Otherwise why not, as "cannot open '<url>': <reason>".
Result<std::string> openable_url(std::string_view url);

// `path` when it is absolute and names something that exists (links followed). Otherwise
// why not, as "cannot <action> '<path>': <reason>". Touches the file system.
Result<std::filesystem::path> existing_path(std::string_view path, std::string_view action);

// Shows `path` (absolute, existing) selected in the file manager when one offers that, else
// opens the folder that holds it with its default application. Blocks: not on the UI thread.
Result<void> reveal_item(platform::FileManager& file_manager, platform::SystemOpener& opener,
                         const std::filesystem::path& path);

// Adds the three commands, working through `opener` and `file_manager` (both shared with the
// commands' jobs, and kept alive by them).
void install_opener(bridge::Bridge& bridge, std::shared_ptr<platform::SystemOpener> opener,
                    std::shared_ptr<platform::FileManager> file_manager);

}  // namespace tessaline::extensions
