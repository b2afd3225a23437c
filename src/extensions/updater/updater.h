// The application updater: asks the release server for the newest version, and installs it by
// downloading the package (the application executable itself, one file) into a temporary file
// beside the installed executable, verifying its minisign signature against the built-in public
// key, and renaming it over the installed executable. Nothing is replaced unless the whole
// package arrived and its signature verifies, and what is installed is only ever the version
// that the signature's trusted comment names; the package is never held whole in memory.
//
// The dashboard reaches it through two commands (install_updater):
//   updater:check                 -> {"available": bool, "version", "notes", "date"}
//   updater:download_and_install  -> {"installed": version}, with "updater-progress" events
//                                    {"downloaded": bytes, "total": bytes or null}
//   updater:cancel                -> null at once; a running download_and_install answers
//                                    "cancelled" and leaves the installed file as it was
// Failures answer with an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "platform/package_manager.h"
#include "support/clock.h"
#include "support/http_client.h"
#include "support/json_fwd.h"
#include "support/result.h"

namespace tessaline::updater {

// Network and size bounds. The package is written beside the executable before it is verified,
// so what it may put on the disk is capped.
struct UpdaterBounds {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  // From the request until the response head: a server that accepts and says nothing.
  std::chrono::milliseconds response{std::chrono::seconds(30)};
  std::chrono::milliseconds document_total{std::chrono::seconds(30)};
  std::uint64_t max_document_bytes = 1024 * 1024;
  // A slow line gets half an hour for the whole package.
  std::chrono::milliseconds package_total{std::chrono::minutes(30)};
  std::uint64_t max_package_bytes = std::uint64_t{512} * 1024 * 1024;
};

struct UpdaterSettings {
  // The release document's URL: the release server followed by "/tessaline-releases/latest.json".
  std::string endpoint;
  // Base64 of the minisign public key file that must have signed every package.
  std::string public_key;
  // The key of this build in the document's "platforms".
  std::string platform;
  // The installed executable, resolved when the process started (see platform/executable.h);
  // nothing when it is unknown, and then nothing can be installed.
  std::optional<std::filesystem::path> executable;
  // Asked whether the system's package manager owns the install (platform::system_package_manager()).
  std::shared_ptr<platform::PackageManager> package_manager;
  UpdaterBounds bounds;
  // Paces the progress reports (see support/progress_throttle.h); must outlive every call.
  // Null counts as the system's.
  const Clock* clock = &system_clock();
};

// The answer of a check: a newer version with its notes and date, or none (every field null).
struct UpdateCheck {
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::string> date;

  bool available() const { return version.has_value(); }
  Json to_json() const;
};

// Fetches and decodes the release document and compares its version with `current_version`
// (the running application's): only a higher precedence is an update. The document is not
// signed, so a newer one must also carry, for this platform, a package whose signature names
// the trusted key and whose verified trusted comment (trusted_comment.h) names that same version
// (build metadata included) and the file its URL ends with (package_file_name()); otherwise
// the answer is the reason, as the install would give it. A requested `stop` ends the request
// at once: "cannot fetch the release document: cancelled". Blocks: call from a worker.
Result<UpdateCheck> check_for_update(const UpdaterSettings& settings, std::string_view current_version,
                                     std::stop_token stop = {});

// Bytes received so far and the announced size, if any.
using ProgressSink = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

// Refuses an install the package manager owns or this user cannot replace, and checks for a
// newer version and its signature's trusted comment as above, before the package is fetched.
// Then it downloads the package into a temporary file beside the executable (with the
// executable's permission bits), hashing it on the way for an "ED" signature; an "Ed"
// signature is checked against the file once it is whole (mapped, not read into memory). Only
// a whole, verified package is renamed over the executable; any failure removes the temporary
// file, and every refusal leaves the installed file as it was.
//
// Progress is reported on the calling thread: the first call with 0 once the server answered,
// then as the body arrives, paced by a ProgressThrottle on settings.clock (and no more often
// than every 64 KiB or 1 % of the package), the last with the whole size. Gives the installed
// version's text, as the trusted comment names it. Blocks for the whole download: call from a worker.
//
// `stop` is honoured while the release document and the package download: the answer is then
// "cannot fetch the release document: cancelled" or "download failed: cancelled", and nothing
// is left behind. Once the package is whole, the install ignores it and finishes. `cancel`
// (the user's Cancel; give it in `stop` too) is honoured up to the rename as well: once it is
// requested the installed file is never replaced, and the answer is "cancelled".
Result<std::string> download_and_install(const UpdaterSettings& settings, std::string_view current_version,
                                         const ProgressSink& progress, std::stop_token stop = {},
                                         std::stop_token cancel = {});

// Adds "updater:check", "updater:download_and_install" and "updater:cancel" to `bridge`. The
// first two run on the waiting lane (support/workers.h), never beside the pages; a second
// install while one runs is refused, and a quit ends a download in progress. The cancel is
// answered on the calling (UI) thread, never behind the install it cancels.
void install_updater(bridge::Bridge& bridge, UpdaterSettings settings);

}  // namespace tessaline::updater
