// The user's own choices about what the application does unasked: whether it shows
// notifications, and whether it looks for a newer application in the background. They live in
// preferences.json in the application data directory, apart from desktop.yaml, whose writer
// keeps only the entries it knows.
//
//   {"notifications": true, "update_check": true}
//
// Reading is lenient: a missing file or key gives the default (true), a key of another type
// gives its default, unknown keys are ignored (and kept by the next save), and a file that
// cannot be read or is not a JSON object gives the defaults, logged once. Saving replaces the
// file whole through atomic_replace, creating the data directory if needed.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "support/json.h"
#include "support/result.h"

namespace tessaline {

inline constexpr const char* kPreferencesFile = "preferences.json";

struct Preferences {
  bool notifications = true;
  bool update_check = true;

  // {"notifications": bool, "update_check": bool}: the file's entries and get_preferences' answer.
  Json to_json() const;
  bool operator==(const Preferences&) const = default;
};

// What set_preferences changes; an absent member stays as it is.
struct PreferenceChange {
  std::optional<bool> notifications;
  std::optional<bool> update_check;
};

// The preferences of this run. The file is read at the first call of either method and kept;
// each save changes the kept copy only once the file holds it.
//
// Threads: any thread; calls wait for each other. Both methods may touch the disk (the first
// read, each save): the application calls them from workers, never on the UI thread.
class PreferenceStore {
 public:
  // Where the file is, or why there is none (its error text is every save's answer; reads then
  // give the defaults).
  using PathSource = std::function<Result<std::filesystem::path>()>;

  explicit PreferenceStore(PathSource path);

  Preferences get();
  // Applies `change` and writes the file; gives the preferences now in force. On an error the
  // file and the kept copy are unchanged.
  Result<Preferences> update(const PreferenceChange& change);

 private:
  void load_locked();

  PathSource path_;
  std::mutex mutex_;
  bool loaded_ = false;
  Preferences current_;
  // The file's object as read, with entries of other builds that a save keeps.
  Json document_ = Json::object();
};

}  // namespace tessaline
