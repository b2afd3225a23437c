// Whether a dashboard bundle works once it is served: a bundle made current (at start or by
// activate_frontend_update) is on trial until its page answers the application, and one that
// never does is recorded as bad by its SHA-256 and replaced by the last good bundle or the
// built-in dashboard from the next start.
//
// The state lives in <data dir>/frontend-health.json, outside frontend-cache/ (which may be
// deleted or pruned whole):
//   {"trial": {"version", "sha256", "starts"} or null,
//    "passed": ["<sha256>", ...],                       bundles never on trial again
//    "bad": [{"version", "sha256", "reason"}, ...],     never served or staged again
//    "last_good": <CURRENT.json record> or null,        what a rollback goes back to
//    "declined": ["<sha256>", ...],                     bundles the user turned away from
//    "builtin_chosen": bool,                            the user asked for the built-in dashboard
//    "rolled_back": {"version", "sha256", "reason"} or null}   the latest rollback, for the page
// Read leniently: a missing or broken file is empty state (logged once per process).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend_cache/records.h"
#include "platform/app.h"
#include "support/json_fwd.h"
#include "support/result.h"

namespace tessaline::frontend_cache {

inline constexpr std::string_view kHealthFile = "frontend-health.json";

struct BundleVerdict {
  std::string version;
  std::string sha256;
  std::string reason;
  bool operator==(const BundleVerdict&) const = default;
};

struct Trial {
  std::string version;
  std::string sha256;
  int starts = 0;  // starts of the application that served it on trial, this one included
  bool operator==(const Trial&) const = default;
};

struct Health {
  std::optional<Trial> trial;
  std::vector<std::string> passed;
  std::vector<BundleVerdict> bad;
  std::optional<ActiveVersion> last_good;
  std::vector<std::string> declined;
  bool builtin_chosen = false;
  std::optional<BundleVerdict> rolled_back;
  bool operator==(const Health&) const = default;
};

// The key a bundle is judged by: its SHA-256 in lower case, or "version:<version>" for a
// record that has none (written by hand).
std::string health_key(const ActiveVersion& record);

bool is_passed(const Health& health, std::string_view key);
bool is_bad(const Health& health, std::string_view key);
// Bad, or turned away from by the user: a manifest naming it is not staged.
bool is_refused(const Health& health, std::string_view sha256);

Json encode_health(const Health& health);
Health decode_health(std::string_view json);  // lenient: what cannot be read is left empty

std::filesystem::path health_path(const std::filesystem::path& data_dir);
Health read_health(const std::filesystem::path& data_dir);
Result<void> write_health(const std::filesystem::path& data_dir, const Health& health);

// Two starts on trial without a pass fail a bundle.
inline constexpr int kTrialStarts = 2;

// What a start decides for the bundle it is about to serve (`current`: null for the built-in
// dashboard). A passed bundle is served as it is; a bad one, or one that was already on trial
// at kTrialStarts starts, fails (`failed`, and `health` records it bad); any other bundle is on
// trial from this start (its count of starts goes up).
struct StartVerdict {
  bool on_trial = false;
  std::optional<BundleVerdict> failed;
};
StartVerdict judge_start(Health& health, const std::optional<ActiveVersion>& current);

// Puts `record` on trial (activated during a run); a passed bundle is not.
bool begin_trial(Health& health, const ActiveVersion& record);
// The bundle on trial answered: passed, and the last good bundle.
void record_pass(Health& health, const ActiveVersion& record);
// The bundle on trial failed with `reason`: recorded bad (and no longer on trial).
BundleVerdict record_failure(Health& health, const ActiveVersion& record, std::string reason);

// Makes CURRENT.json name the last good bundle when it may still be served (not bad, its
// index.html present, compatible with `app_version`), else removes CURRENT.json so the built-in
// dashboard is served. Gives the version now current, or nothing for the built-in dashboard.
Result<std::optional<std::string>> roll_back(const std::filesystem::path& root, const Health& health,
                                             std::string_view app_version);

// Watches one run's page loads and answered calls for the bundle on trial. A call counts when
// it was posted by a load that started after the trial began, after that load had finished,
// and is answered while that load is still the page shown. Any thread; the events of one window.
class TrialWatch {
 public:
  void begin(ActiveVersion bundle);
  void load_started(std::uint64_t load);
  // True once per trial: the first counted load finished, and the bound starts now.
  bool load_finished(std::uint64_t load);
  // The bundle that passed, once.
  std::optional<ActiveVersion> answered(std::uint64_t load, bool load_finished_when_posted);
  // The bound passed without a counted call, or the page kept failing: the bundle that
  // failed, once.
  std::optional<ActiveVersion> give_up();
  bool watching() const;

 private:
  bool counts(std::uint64_t load) const { return first_load_ && load >= *first_load_; }
  mutable std::mutex mutex_;
  std::optional<ActiveVersion> bundle_;
  std::optional<std::uint64_t> first_load_;
  std::uint64_t current_load_ = 0;
  bool armed_ = false;
};

// The bound after the page's load finished within which the bundle on trial must answer.
inline constexpr std::chrono::seconds kTrialBound{20};

// One run's keeper of the health state: the file, the watch and the rollback, for the shell to
// feed with the start, the window's loads and the answered calls. Any thread; file writes are
// serialised here.
class HealthKeeper {
 public:
  HealthKeeper(std::filesystem::path data_dir, std::filesystem::path cache_root, std::string app_version);

  // Version directories a start-up prune must keep besides the current one (the last good).
  std::vector<std::string> kept_versions() const;

  // At start, after the pending activation and before the first page is asked for: judges
  // the bundle that resolves. A failed one is rolled back at once (CURRENT.json names the last
  // good bundle or is removed), so this start already serves what replaces it; any other
  // bundle not yet passed is watched.
  void at_start();
  // activate_frontend_update made `record` current: on trial from the next page load.
  void activated(const ActiveVersion& record);

  void load_started(std::uint64_t load);
  // True when the bound starts now (the caller calls bound_passed once it has run out).
  bool load_finished(std::uint64_t load);
  void answered(std::uint64_t load, bool load_finished_when_posted);
  // answered() in two halves, so that the file is written off the answering thread: the watch's
  // verdict (the bundle that passed, once), then its record.
  std::optional<ActiveVersion> take_pass(std::uint64_t load, bool load_finished_when_posted);
  void confirm(const ActiveVersion& passed);
  // The bundle on trial did not answer in time: recorded bad, rolled back at the next start.
  void bound_passed();
  // The window keeps losing the page (its web process keeps ending): the same, at once.
  void page_kept_failing();

  // The user's way back: the built-in dashboard from the next page load on; the bundle in use
  // and the one staged are declined (not staged again). Gives state() after the change.
  Result<Json> use_builtin();
  // For get_frontend_health (keys in ascending order): "bad" (list of {reason, sha256, version}),
  // "builtin_chosen", "in_use" ({sha256, source: "cache" | "bundled", version}), "last_good"
  // ({sha256, version} or null), "on_trial", "rolled_back" ({reason, sha256, version} or null),
  // "trial" ({sha256, starts, version} or null).
  Json state() const;

 private:
  void fail(const ActiveVersion& record, std::string reason);
  Health read_state() const;
  void save(const Health& health) const;

  const std::filesystem::path data_dir_;
  const std::filesystem::path root_;
  const std::string app_version_;
  mutable std::mutex file_mutex_;
  TrialWatch watch_;
};

}  // namespace tessaline::frontend_cache
