/*
 * Loads preferences.json lazily under the store's mutex, taking only the boolean notifications and
 * update_check entries while keeping the whole parsed object. A save merges the new flags into a
 * copy of that object and replaces the file atomically, so unknown keys survive, and the kept
 * state changes only after the write succeeds.
 */
#include "shell/preferences.h"

#include <system_error>

#include "support/files.h"
#include "support/log.h"

namespace tessaline {
namespace {

constexpr const char* kNotifications = "notifications";
constexpr const char* kUpdateCheck = "update_check";

// A key that is there and boolean; anything else leaves `value` at what it was.
void read_flag(const Json& document, const char* key, bool& value) {
  const auto found = document.find(key);
  if (found != document.end() && found->is_boolean()) value = found->get<bool>();
}

}  // namespace

Json Preferences::to_json() const {
  Json json = Json::object();
  json[kNotifications] = notifications;
  json[kUpdateCheck] = update_check;
  return json;
}

PreferenceStore::PreferenceStore(PathSource path) : path_(std::move(path)) {}

void PreferenceStore::load_locked() {
  if (loaded_) return;
  // Set before any read, so a missing, unreadable or non-object file is tried only once per run
  // and the defaults stay.
  loaded_ = true;
  const auto path = path_();
  if (!path) return;
  const auto text = read_file_text(*path, std::size_t{64} * 1024);
  if (!text) {
    if (!text.error().missing()) {
      log::warn(log::target::shell, "cannot read {}, using the default preferences: {}", path->string(),
                text.error().text());
    }
    return;
  }
  // Parsing without exceptions: malformed text gives a non-object value, which the check below
  // turns into the defaults.
  Json document = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) {
    log::warn(log::target::shell, "{} is not a JSON object, using the default preferences", path->string());
    return;
  }
  read_flag(document, kNotifications, current_.notifications);
  read_flag(document, kUpdateCheck, current_.update_check);
  document_ = std::move(document);
}

Preferences PreferenceStore::get() {
  const std::lock_guard lock(mutex_);
  load_locked();
  return current_;
}

Result<Preferences> PreferenceStore::update(const PreferenceChange& change) {
  const std::lock_guard lock(mutex_);
  load_locked();
  const auto path = path_();
  // With no path nothing is written and the path's error is the answer, even for an empty change.
  if (!path) return Err(path.error());

  Preferences next = current_;
  if (change.notifications) next.notifications = *change.notifications;
  if (change.update_check) next.update_check = *change.update_check;
  // Copies, so a failed directory creation or write leaves current_ and document_ as they were;
  // only the two known keys are overwritten.
  Json document = document_;
  const Json entries = next.to_json();
  for (const auto& [key, value] : entries.items()) document[key] = value;

  std::error_code error;
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) return Err("create " + path->parent_path().string() + ": " + os_error_text(error.value()));
  const std::string text = document.dump(2) + "\n";
  if (auto written = atomic_replace(*path, byte_view(text)); !written) return Err(written.error());
  current_ = next;
  document_ = std::move(document);
  return next;
}

}  // namespace tessaline
