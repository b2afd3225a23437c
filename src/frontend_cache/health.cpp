/*
 * Keeps a health record of cached frontend bundles: which passed, which failed and why, which one
 * is on trial and for how many starts, the last good one, and the ones the user declined. Free
 * functions encode and decode that record as JSON and apply each event to it. HealthKeeper runs
 * each event as one read-modify-write of the file under file_mutex_. TrialWatch, under its own
 * mutex, follows page loads of the bundle on trial until an answered call passes it or give_up
 * ends the watch; at_start turns a failed bundle into a rollback.
 */
#include "frontend_cache/health.h"

#include <algorithm>
#include <atomic>
#include <system_error>

#include "frontend_cache/activation.h"
#include "support/files.h"
#include "support/json.h"
#include "support/log.h"
#include "support/text.h"
#include "support/utf8.h"

namespace tessaline::frontend_cache {
namespace {

namespace fs = std::filesystem;

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void add_once(std::vector<std::string>& list, const std::string& item) {
  if (!contains(list, item)) list.push_back(item);
}

// Gives an empty string when the key is missing or holds a non-string, so a damaged file decodes
// to empty fields instead of throwing.
std::string text_of(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> texts_of(const Json& object, const char* key) {
  std::vector<std::string> out;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

Json verdict_json(const BundleVerdict& v) {
  Json out = Json::object();
  out["version"] = v.version;
  out["sha256"] = v.sha256;
  out["reason"] = v.reason;
  return out;
}

// An entry without a sha256 is dropped, since every lookup of a verdict goes by that key.
std::optional<BundleVerdict> verdict_of(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  BundleVerdict v{text_of(value, "version"), text_of(value, "sha256"), text_of(value, "reason")};
  if (v.sha256.empty()) return std::nullopt;
  return v;
}

}  // namespace

// This is the key that every list and the trial are matched by: the lower-cased sha256, so "AB12"
// gives "ab12", or "version:1.4" for a version 1.4 record whose sha256 is missing or empty.
std::string health_key(const ActiveVersion& record) {
  if (record.sha256 && !record.sha256->empty()) return ascii_lower(*record.sha256);
  return "version:" + record.version;
}

bool is_passed(const Health& health, std::string_view key) { return contains(health.passed, key); }

bool is_bad(const Health& health, std::string_view key) {
  return std::any_of(health.bad.begin(), health.bad.end(), [&](const BundleVerdict& v) { return v.sha256 == key; });
}

// Trims and lower-cases the given text, so " AB12\n" matches the stored key "ab12"; a declined key
// counts as refused just as a bad one does.
bool is_refused(const Health& health, std::string_view sha256) {
  const std::string key = ascii_lower(utf8::trim_white_space(sha256));
  return is_bad(health, key) || contains(health.declined, key);
}

Json encode_health(const Health& health) {
  Json out = Json::object();
  if (health.trial) {
    Json trial = Json::object();
    trial["version"] = health.trial->version;
    trial["sha256"] = health.trial->sha256;
    trial["starts"] = health.trial->starts;
    out["trial"] = std::move(trial);
  } else {
    out["trial"] = nullptr;
  }
  out["passed"] = health.passed;
  Json bad = Json::array();
  for (const auto& v : health.bad) bad.push_back(verdict_json(v));
  out["bad"] = std::move(bad);
  out["last_good"] = health.last_good ? Json::parse(encode_record(*health.last_good)) : Json(nullptr);
  out["declined"] = health.declined;
  out["builtin_chosen"] = health.builtin_chosen;
  out["rolled_back"] = health.rolled_back ? verdict_json(*health.rolled_back) : Json(nullptr);
  return out;
}

// Never fails: unparsable text or a non-object gives an empty Health, and each field that is
// missing or of the wrong type keeps its default.
Health decode_health(std::string_view text) {
  Health health;
  const Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return health;
  if (const auto trial = json.find("trial"); trial != json.end() && trial->is_object()) {
    Trial t{text_of(*trial, "version"), text_of(*trial, "sha256"), 0};
    if (const auto starts = trial->find("starts"); starts != trial->end() && starts->is_number_integer()) {
      // A hand-edited 99999 becomes 1000 and a negative count becomes 0, which keeps the int cast
      // and judge_start's increment in range.
      t.starts = static_cast<int>(std::clamp<std::int64_t>(starts->get<std::int64_t>(), 0, 1000));
    }
    if (!t.sha256.empty()) health.trial = std::move(t);
  }
  health.passed = texts_of(json, "passed");
  if (const auto bad = json.find("bad"); bad != json.end() && bad->is_array()) {
    for (const auto& item : *bad) {
      if (auto v = verdict_of(item)) health.bad.push_back(std::move(*v));
    }
  }
  if (const auto good = json.find("last_good"); good != json.end() && good->is_object()) {
    health.last_good = decode_record(good->dump());
  }
  health.declined = texts_of(json, "declined");
  if (const auto chosen = json.find("builtin_chosen"); chosen != json.end() && chosen->is_boolean()) {
    health.builtin_chosen = chosen->get<bool>();
  }
  if (const auto rolled = json.find("rolled_back"); rolled != json.end()) health.rolled_back = verdict_of(*rolled);
  return health;
}

fs::path health_path(const fs::path& data_dir) { return data_dir / kHealthFile; }

Health read_health(const fs::path& data_dir) {
  const fs::path path = health_path(data_dir);
  auto text = read_file_text(path, 1024 * 1024);
  if (!text) {
    std::error_code ec;
    // fs::exists with an error_code also returns false when the check itself fails, so such a path
    // is treated as missing and goes unlogged.
    if (!fs::exists(path, ec)) return {};
  } else {
    const Json json = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_discarded() && json.is_object()) return decode_health(*text);
  }
  // Once per process: a broken file would otherwise be reported on every read.
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) {
    log::warn(log::target::frontend_cache, "frontend health: {} cannot be read; starting from empty state",
              path.string());
  }
  return {};
}

Result<void> write_health(const fs::path& data_dir, const Health& health) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  const std::string text = encode_health(health).dump();
  return atomic_replace(health_path(data_dir), byte_view(text));
}

// Decides what this start means and updates health to match. No bundle clears the trial, a bad one
// returns its recorded verdict, and a passed one clears the trial. Otherwise the bundle is on
// trial: the first start sets starts to 1, each later one adds 1, and the start after the
// kTrialStarts-th records a failure.
StartVerdict judge_start(Health& health, const std::optional<ActiveVersion>& current) {
  StartVerdict verdict;
  if (!current) {
    health.trial.reset();
    return verdict;
  }
  const std::string key = health_key(*current);
  if (is_bad(health, key)) {
    verdict.failed = *std::find_if(health.bad.begin(), health.bad.end(),
                                   [&](const BundleVerdict& v) { return v.sha256 == key; });
    health.trial.reset();
    return verdict;
  }
  if (is_passed(health, key)) {
    health.trial.reset();
    return verdict;
  }
  if (health.trial && health.trial->sha256 == key) {
    if (health.trial->starts >= kTrialStarts) {
      // record_failure also drops the trial and a matching last_good, so no trial is left behind
      // in this case.
      verdict.failed = record_failure(health, *current, "no answer from the page in " + std::to_string(kTrialStarts) +
                                                            " starts on trial");
      return verdict;
    }
    ++health.trial->starts;
  } else {
    // A trial kept for another key, or none at all, is replaced by a fresh trial at one start.
    health.trial = Trial{current->version, key, 1};
  }
  verdict.on_trial = true;
  return verdict;
}

// Returns false and leaves health unchanged for a passed bundle; any other bundle, even one listed
// as bad, restarts the trial at one start.
bool begin_trial(Health& health, const ActiveVersion& record) {
  const std::string key = health_key(record);
  if (is_passed(health, key)) return false;
  health.trial = Trial{record.version, key, 1};
  return true;
}

void record_pass(Health& health, const ActiveVersion& record) {
  const std::string key = health_key(record);
  // A pass only adds to passed: a key that is also in bad stays there, and judge_start checks
  // is_bad before is_passed.
  add_once(health.passed, key);
  health.last_good = record;
  if (health.trial && health.trial->sha256 == key) health.trial.reset();
}

// The returned verdict carries the new reason even when an earlier entry for the key stays in bad.
// Clearing last_good keeps roll_back from returning to this bundle.
BundleVerdict record_failure(Health& health, const ActiveVersion& record, std::string reason) {
  BundleVerdict verdict{record.version, health_key(record), std::move(reason)};
  if (!is_bad(health, verdict.sha256)) health.bad.push_back(verdict);
  if (health.trial && health.trial->sha256 == verdict.sha256) health.trial.reset();
  if (health.last_good && health_key(*health.last_good) == verdict.sha256) health.last_good.reset();
  return verdict;
}

// Returns the version that is now current. It returns nullopt after deleting the current record,
// which leaves the built-in dashboard to be served. last_good is used only if it is not bad, its
// index.html is a regular file, and pending_compatible accepts it.
Result<std::optional<std::string>> roll_back(const fs::path& root, const Health& health, std::string_view app_version) {
  if (health.last_good && !is_bad(health, health_key(*health.last_good))) {
    std::error_code ec;
    const bool present = fs::is_regular_file(version_dir(root, health.last_good->version) / "index.html", ec);
    if (present && pending_compatible(*health.last_good, app_version)) {
      if (auto written = write_current(root, *health.last_good); !written) return Err(written.error());
      return std::optional<std::string>(health.last_good->version);
    }
  }
  std::error_code ec;
  // fs::remove reports no error when the record is already gone, so only a real failure to delete
  // it is returned.
  fs::remove(root / kCurrentRecord, ec);
  if (ec) return Err(os_error_text(ec.value()));
  return std::optional<std::string>();
}

// Forgets the previous bundle's first load and arming, so the next load_started becomes this
// bundle's first load.
void TrialWatch::begin(ActiveVersion bundle) {
  std::lock_guard lock(mutex_);
  bundle_ = std::move(bundle);
  first_load_.reset();
  armed_ = false;
}

void TrialWatch::load_started(std::uint64_t load) {
  std::lock_guard lock(mutex_);
  current_load_ = load;
  if (bundle_ && !first_load_) first_load_ = load;
}

// True at most once per begin: for the first finished load that counts accepts while a bundle is
// watched. armed_ then blocks every later load until begin clears it.
bool TrialWatch::load_finished(std::uint64_t load) {
  std::lock_guard lock(mutex_);
  if (!bundle_ || armed_ || !counts(load)) return false;
  armed_ = true;
  return true;
}

std::optional<ActiveVersion> TrialWatch::answered(std::uint64_t load, bool load_finished_when_posted) {
  std::lock_guard lock(mutex_);
  // A call from an inline script before the load finished, or answered after the page was
  // left for another load, says nothing about whether this bundle's page works.
  if (!bundle_ || !load_finished_when_posted || !counts(load) || load != current_load_) return std::nullopt;
  // Moving out of an optional leaves it engaged, so the reset is what ends the watch; a second
  // answer then gets nullopt.
  auto passed = std::move(bundle_);
  bundle_.reset();
  return passed;
}

// Takes the bundle under the same mutex as answered, so a pass and a give-up never both receive
// it. Gives nullopt when nothing is watched.
std::optional<ActiveVersion> TrialWatch::give_up() {
  std::lock_guard lock(mutex_);
  auto failed = std::move(bundle_);
  bundle_.reset();
  return failed;
}

bool TrialWatch::watching() const {
  std::lock_guard lock(mutex_);
  return bundle_.has_value();
}

}  // namespace tessaline::frontend_cache

namespace tessaline::frontend_cache {
namespace {

Json bundle_json(const std::string& version, const std::string& sha256) {
  Json out = Json::object();
  out["sha256"] = sha256;
  out["version"] = version;
  return out;
}

Json sorted_verdict(const BundleVerdict& v) {
  Json out = Json::object();
  out["reason"] = v.reason;
  out["sha256"] = v.sha256;
  out["version"] = v.version;
  return out;
}

}  // namespace

HealthKeeper::HealthKeeper(fs::path data_dir, fs::path cache_root, std::string app_version)
    : data_dir_(std::move(data_dir)), root_(std::move(cache_root)), app_version_(std::move(app_version)) {}

Health HealthKeeper::read_state() const { return read_health(data_dir_); }

// A failed write is only logged; the caller's event carries on as though it were stored.
void HealthKeeper::save(const Health& health) const {
  if (auto written = write_health(data_dir_, health); !written) {
    log::warn(log::target::frontend_cache, "frontend health: cannot write {}: {}", health_path(data_dir_).string(),
              written.error());
  }
}

std::vector<std::string> HealthKeeper::kept_versions() const {
  std::lock_guard lock(file_mutex_);
  const Health health = read_state();
  if (!health.last_good) return {};
  return {health.last_good->version};
}

// current is read only when resolve_active finds an active bundle for app_version_. Otherwise this
// start is judged as serving no bundle.
void HealthKeeper::at_start() {
  std::lock_guard lock(file_mutex_);
  Health health = read_state();
  const Health before = health;
  std::optional<ActiveVersion> current;
  if (resolve_active(root_, app_version_)) current = read_current(root_);
  if (current) health.builtin_chosen = false;
  const StartVerdict verdict = judge_start(health, current);
  if (verdict.failed) {
    // A failed rollback is only logged; the failure stays in bad, so the next start finds the
    // bundle bad again and retries.
    auto replaced = roll_back(root_, health, app_version_);
    if (!replaced) {
      log::warn(log::target::frontend_cache, "frontend health: rolling back {} failed: {}", verdict.failed->version,
                replaced.error());
    } else {
      log::warn(log::target::frontend_cache, "frontend health: rolled back {} ({}): {}; serving {}",
                verdict.failed->version, verdict.failed->sha256, verdict.failed->reason,
                *replaced ? **replaced : std::string("the built-in dashboard"));
      health.rolled_back = verdict.failed;
      // What replaced it is judged as any bundle is: the last good one passed already.
      std::optional<ActiveVersion> now;
      if (*replaced) now = read_current(root_);
      (void)judge_start(health, now);
    }
  } else if (verdict.on_trial && current) {
    log::info(log::target::frontend_cache, "frontend health: {} ({}) on trial, start {} of {}", current->version,
              health_key(*current), health.trial ? health.trial->starts : 0, kTrialStarts);
    watch_.begin(*current);
  }
  // A start that changed nothing (the built-in dashboard, a passed bundle) leaves no file.
  if (health != before) save(health);
}

// A bundle whose key already passed is not watched again; the file is still saved, which clears
// builtin_chosen.
void HealthKeeper::activated(const ActiveVersion& record) {
  std::lock_guard lock(file_mutex_);
  Health health = read_state();
  health.builtin_chosen = false;
  if (begin_trial(health, record)) {
    log::info(log::target::frontend_cache, "frontend health: {} ({}) on trial", record.version, health_key(record));
    watch_.begin(record);
  }
  save(health);
}

void HealthKeeper::load_started(std::uint64_t load) { watch_.load_started(load); }

bool HealthKeeper::load_finished(std::uint64_t load) { return watch_.load_finished(load); }

// The pass is taken from the watch before file_mutex_ is locked, so of two concurrent answers only
// one gets it and confirms.
void HealthKeeper::answered(std::uint64_t load, bool load_finished_when_posted) {
  if (const auto passed = take_pass(load, load_finished_when_posted)) confirm(*passed);
}

std::optional<ActiveVersion> HealthKeeper::take_pass(std::uint64_t load, bool load_finished_when_posted) {
  return watch_.answered(load, load_finished_when_posted);
}

void HealthKeeper::confirm(const ActiveVersion& passed) {
  std::lock_guard lock(file_mutex_);
  Health health = read_state();
  record_pass(health, passed);
  log::info(log::target::frontend_cache, "frontend health: {} ({}) passed", passed.version, health_key(passed));
  save(health);
}

// Only marks the bundle bad. Serving something else waits for at_start, whose judge_start finds it
// in bad and rolls back.
void HealthKeeper::fail(const ActiveVersion& record, std::string reason) {
  std::lock_guard lock(file_mutex_);
  Health health = read_state();
  const BundleVerdict verdict = record_failure(health, record, std::move(reason));
  log::warn(log::target::frontend_cache, "frontend health: {} ({}) failed: {}; rolled back at the next start",
            verdict.version, verdict.sha256, verdict.reason);
  save(health);
}

// give_up returns nothing once the bundle has passed, so a pass that won the race is never turned
// into a failure.
void HealthKeeper::bound_passed() {
  if (auto failed = watch_.give_up()) {
    fail(*failed, "no answered call within " + std::to_string(kTrialBound.count()) + " s of the page's load");
  }
}

void HealthKeeper::page_kept_failing() {
  if (auto failed = watch_.give_up()) fail(*failed, "the page kept failing in the window");
}

// Stops the watch without failing the bundle, declines the keys of both the current and the
// pending record, and deletes both records. If the current record cannot be deleted, it returns
// before writing, so the declines are not stored. Unlike save, a failed health write is returned.
Result<Json> HealthKeeper::use_builtin() {
  (void)watch_.give_up();
  {
    std::lock_guard lock(file_mutex_);
    Health health = read_state();
    for (const auto& record : {read_current(root_), read_pending(root_)}) {
      if (record) add_once(health.declined, health_key(*record));
    }
    std::error_code ec;
    fs::remove(root_ / kCurrentRecord, ec);
    if (ec) return Err(os_error_text(ec.value()));
    remove_pending(root_);
    health.trial.reset();
    health.builtin_chosen = true;
    log::info(log::target::frontend_cache, "frontend health: the user chose the built-in dashboard");
    if (auto written = write_health(data_dir_, health); !written) return Err(written.error());
  }
  return state();
}

// in_use is what resolve_active serves now, or else the bundled app version. last_good's sha256
// field holds its health_key, so it may read "version:...".
Json HealthKeeper::state() const {
  Health health;
  {
    std::lock_guard lock(file_mutex_);
    health = read_state();
  }
  const auto active = resolve_active(root_, app_version_);
  Json in_use = Json::object();
  if (active) {
    in_use["sha256"] = active->sha256 ? Json(*active->sha256) : Json(nullptr);
    in_use["source"] = "cache";
    in_use["version"] = active->version;
  } else {
    in_use["sha256"] = nullptr;
    in_use["source"] = "bundled";
    in_use["version"] = app_version_;
  }
  Json bad = Json::array();
  for (const auto& v : health.bad) bad.push_back(sorted_verdict(v));
  // A temporary record carrying only version and sha256 gives the same health_key that judge_start
  // used, so the trial matches only the bundle in use.
  const bool on_trial =
      active && health.trial &&
      health.trial->sha256 == health_key(ActiveVersion{active->version, std::nullopt, std::nullopt, active->sha256,
                                                       std::nullopt});
  Json out = Json::object();
  out["bad"] = std::move(bad);
  out["builtin_chosen"] = health.builtin_chosen;
  out["in_use"] = std::move(in_use);
  out["last_good"] = health.last_good ? bundle_json(health.last_good->version, health_key(*health.last_good))
                                      : Json(nullptr);
  out["on_trial"] = on_trial;
  out["rolled_back"] = health.rolled_back ? sorted_verdict(*health.rolled_back) : Json(nullptr);
  if (health.trial) {
    Json trial = Json::object();
    trial["sha256"] = health.trial->sha256;
    trial["starts"] = health.trial->starts;
    trial["version"] = health.trial->version;
    out["trial"] = std::move(trial);
  } else {
    out["trial"] = nullptr;
  }
  return out;
}

}  // namespace tessaline::frontend_cache
