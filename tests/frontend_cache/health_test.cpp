// Bundles on trial: histories of starts, page loads, answered calls and the bound, played
// against the keeper over a real data folder, one run per start.
#include "frontend_cache/health.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "frontend_cache/activation.h"
#include "support/json.h"
#include "support/log.h"
#include "platform/mock/mock_app.h"
#include "test_support.h"

namespace tessaline::frontend_cache {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kApp = "0.126.5";

// Maps a letter to a bundle record: 'a' gives version 0.126.5-web.1, 'c' gives 0.126.5-web.3, and
// the sha256 is 64 copies of the letter, so served(), letters() and bad_letters() can recover the
// letter from a hash's first character.
ActiveVersion bundle(char name) {
  return ActiveVersion{std::string("0.126.5-web.") + std::to_string(name - 'a' + 1), std::nullopt, std::nullopt,
                       std::string(64, name), std::nullopt};
}

// One thing that happens: a start of the application, the page's loads and calls, the bound
// running out, a bundle made current (by the start's activation or by the command).
struct Step {
  // activate_at_start only writes the current record, which the keeper sees at the next start;
  // activate_now also reports it to the running keeper. call is an answer counted as after the
  // load, early_call one answered with false.
  enum Kind { activate_at_start, activate_now, start, load, finish, call, early_call, bound, kept_failing } kind;
  char bundle = 0;       // activate_*
  // Only the page-carrying kinds read this; the helpers below leave it 0 for the others and fill
  // the aggregate in member order.
  std::uint64_t page = 0;  // load, finish, call, early_call
};

Step activate_at_start(char b) { return {Step::activate_at_start, b}; }
Step activate_now(char b) { return {Step::activate_now, b}; }
Step start() { return {Step::start}; }
// The 0 fills bundle so that the page number lands in the third member.
Step load(std::uint64_t n) { return {Step::load, 0, n}; }
Step finish(std::uint64_t n) { return {Step::finish, 0, n}; }
Step call(std::uint64_t n) { return {Step::call, 0, n}; }
Step early_call(std::uint64_t n) { return {Step::early_call, 0, n}; }
Step bound() { return {Step::bound}; }
Step kept_failing() { return {Step::kept_failing}; }

// One temporary data folder shared by a sequence of keepers: each start step replaces the keeper,
// so only what the keepers wrote to disk links one start to the next.
class Runs {
 public:
  // The cache root must exist before write_current can place a record in it.
  Runs() { fs::create_directories(root()); }

  fs::path data() const { return dir_.path() / "data"; }
  fs::path root() const { return data() / "frontend-cache"; }

  void play(const Step& step) {
    switch (step.kind) {
      case Step::activate_at_start:
      case Step::activate_now: {
        const ActiveVersion record = bundle(step.bundle);
        // The bundle's files go under versions/<version> before the current record names it, so
        // the record never points at a missing folder; the page's content is just the version
        // text.
        dir_.write("data/frontend-cache/versions/" + record.version + "/index.html", record.version);
        ASSERT_TRUE(write_current(root(), record));
        // Needs an earlier start step, since run_ is only set there; the same holds for every step
        // below except activation at start.
        if (step.kind == Step::activate_now) run_->activated(record);
        break;
      }
      case Step::start:
        // A fresh keeper over the same folders stands for a new application start; armed_ resets
        // because this run has finished no load yet.
        run_ = std::make_unique<HealthKeeper>(data(), root(), std::string(kApp));
        run_->at_start();
        armed_ = false;
        break;
      case Step::load:
        run_->load_started(step.page);
        break;
      case Step::finish:
        // load_finished sits left of || so it runs on every finish; once any finish in this run
        // returns true, armed_ stays true until the next start.
        armed_ = run_->load_finished(step.page) || armed_;
        break;
      case Step::call:
      case Step::early_call:
        run_->answered(step.page, step.kind == Step::call);
        break;
      case Step::bound:
        // The shell runs out the bound only where it was started.
        if (armed_) run_->bound_passed();
        break;
      case Step::kept_failing:
        run_->page_kept_failing();
        break;
    }
  }

  // What the window serves now: a bundle's letter, or '-' for the built-in dashboard.
  char served() const {
    // No active bundle for the application version means the built-in dashboard; otherwise the
    // hash's first character is the letter, as every record here comes from bundle() and has a
    // sha256.
    const auto active = resolve_active(root(), kApp);
    if (!active) return '-';
    return active->sha256->front();
  }

  // Left public so tests can write extra files into dir_ and query run_ directly.
  testing::TempDir dir_;
  std::unique_ptr<HealthKeeper> run_;
  bool armed_ = false;
};

// Takes each key's first character: keys of 64 'a's then 64 'b's give "ab". Every key must be
// non-empty.
std::string letters(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += k.front();
  return out;
}

// Same as letters(), over the sha256 of each bad entry.
std::string bad_letters(const Health& h) {
  std::string out;
  for (const auto& v : h.bad) out += v.sha256.front();
  return out;
}

TEST(TrialHistories, DecideEachBundleOnce) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    char served;          // after the last step
    std::string passed;   // letters of the passed bundles
    std::string bad;      // letters of the bad bundles
    // The number of starts recorded for the bundle still on trial; two starts during one trial
    // give 2.
    int trial_starts;     // 0: nothing on trial
  };
  const Case cases[] = {
      {"a page that answers after its load passes",
       {activate_at_start('a'), start(), load(1), finish(1), call(1), start()}, 'a', "a", "", 0},
      {"a script that throws before its first call: bad at the bound, built-in from the next start",
       {activate_at_start('b'), start(), load(1), finish(1), bound(), start()}, '-', "", "b", 0},
      {"the last good bundle comes back after a bad one",
       {activate_at_start('a'), start(), load(1), finish(1), call(1), activate_at_start('b'), start(), load(1),
        finish(1), bound(), start()},
       'a', "a", "b", 0},
      {"a call only after the bound does not save the bundle",
       {activate_at_start('b'), start(), load(1), finish(1), bound(), call(1), start()}, '-', "", "b", 0},
      {"an inline script's call before the load finished does not count",
       {activate_at_start('b'), start(), load(1), early_call(1), finish(1), bound(), start()}, '-', "", "b", 0},
      {"a late answer from a page being left does not count",
       {activate_at_start('b'), start(), load(1), finish(1), load(2), call(1)}, 'b', "", "", 1},
      {"the next load of the same run may still pass",
       {activate_at_start('b'), start(), load(1), finish(1), load(2), finish(2), call(2)}, 'b', "b", "", 0},
      {"a restart during the trial neither confirms nor rolls back",
       {activate_at_start('b'), start(), load(1), start()}, 'b', "", "", 2},
      {"two trials without a pass fail the bundle at the next start",
       {activate_at_start('b'), start(), load(1), start(), load(1), start()}, '-', "", "b", 0},
      {"a pass in the second trial keeps the bundle",
       {activate_at_start('b'), start(), start(), load(1), finish(1), call(1), start(), start(), start()}, 'b', "b", "",
       0},
      {"a passed bundle is never on trial again",
       {activate_at_start('a'), start(), load(1), finish(1), call(1), start(), start(), start(), load(1), start()},
       'a', "a", "", 0},
      {"activated by the command: only loads after it count",
       {activate_at_start('a'), start(), load(1), finish(1), call(1), activate_now('b'), call(1), load(2),
        finish(2), call(2)},
       'b', "ab", "", 0},
      {"activated by the command and never answering: bad, the last good one at the next start",
       {activate_at_start('a'), start(), load(1), finish(1), call(1), activate_now('b'), load(2), finish(2), bound(),
        start()},
       'a', "a", "b", 0},
      {"a page that keeps failing fails its bundle",
       {activate_at_start('b'), start(), load(1), kept_failing(), start()}, '-', "", "b", 0},
      {"the built-in dashboard is never on trial", {start(), load(1), finish(1), bound(), start()}, '-', "", "", 0},
  };
  // Each case plays into its own temporary folder and capture, so no trial state leaks into the
  // next case, and SCOPED_TRACE names the case in any failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    Runs runs;
    for (const auto& step : c.steps) runs.play(step);
    // The outcome is read back from the data folder rather than the keeper, so it checks what a
    // later start would find.
    const Health health = read_health(runs.data());
    EXPECT_EQ(runs.served(), c.served);
    EXPECT_EQ(letters(health.passed), c.passed);
    EXPECT_EQ(bad_letters(health), c.bad);
    // A missing trial reads as 0 starts, the same value the cases use for nothing on trial.
    EXPECT_EQ(health.trial ? health.trial->starts : 0, c.trial_starts);
  }
}

TEST(TrialHistories, ARollbackSaysWhatAndWhy) {
  log::Capture capture("info");
  Runs runs;
  for (const auto& step : {activate_at_start('a'), start(), load(1), finish(1), call(1), activate_at_start('b'),
                           start(), load(1), finish(1), bound(), start()}) {
    runs.play(step);
  }
  // State of the keeper from the last start, the one that found b failed and went back to a.
  const Json state = runs.run_->state();
  EXPECT_EQ(state["in_use"]["version"], "0.126.5-web.1");
  EXPECT_EQ(state["rolled_back"]["version"], "0.126.5-web.2");
  EXPECT_EQ(state["rolled_back"]["reason"], "no answered call within 20 s of the page's load");
  EXPECT_EQ(state["on_trial"], false);
  bool logged = false;
  // Any captured line containing the whole message passes; on failure every captured line is
  // printed to show what was logged instead.
  for (const auto& line : capture.lines()) {
    logged = logged || line.find("rolled back 0.126.5-web.2 (" + std::string(64, 'b') +
                                 "): no answered call within 20 s of the page's load; serving 0.126.5-web.1") !=
                           std::string::npos;
  }
  EXPECT_TRUE(logged) << ::testing::PrintToString(capture.lines());
}

TEST(TrialHistories, TheWayBackDeclinesWhatWasInUse) {
  log::Capture capture;
  Runs runs;
  for (const auto& step : {activate_at_start('b'), start(), load(1)}) runs.play(step);
  // A pending c is written after the start, so choosing the built-in dashboard must also drop the
  // pending record and refuse c, not only the bundle on trial.
  ASSERT_TRUE(write_pending(runs.root(), bundle('c')));
  auto state = runs.run_->use_builtin();
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["builtin_chosen"], true);
  EXPECT_EQ((*state)["in_use"]["source"], "bundled");
  EXPECT_EQ(runs.served(), '-');
  EXPECT_FALSE(read_pending(runs.root()));
  const Health health = read_health(runs.data());
  // Given b's hash in upper case with a trailing line end, is_refused still reports it refused.
  EXPECT_TRUE(is_refused(health, std::string(64, 'B') + "\n"));  // as a manifest may write it
  EXPECT_TRUE(is_refused(health, std::string(64, 'c')));
  EXPECT_TRUE(health.bad.empty()) << "declined is not failed";
  // Its page answering afterwards passes nothing: it is no longer watched.
  runs.play(finish(1));
  runs.play(call(1));
  EXPECT_TRUE(read_health(runs.data()).passed.empty());
}

TEST(HealthFile, ReadsBrokenFilesAsEmptyState) {
  // Covers empty text, JSON null, a non-object, a truncated object, and an object whose keys have
  // the wrong types.
  const char* files[] = {"", "null", "[]", "{", "{\"trial\": 3, \"passed\": \"x\", \"bad\": [1, {}]}"};
  for (const char* text : files) {
    testing::TempDir dir;
    dir.write(std::string(kHealthFile), text);
    log::Capture capture;
    // Every one must read as a default Health rather than an error, with the text shown on
    // failure.
    EXPECT_EQ(read_health(dir.path()), Health{}) << testing::shown(text);
  }
}

// Bundle a has passed, b is pending, and web.9 is an older folder nobody names; activating b with
// the keeper's kept versions must keep a as the last good bundle next to b and remove web.9.
TEST(HealthFile, PruneKeepsTheLastGoodBundle) {
  log::Capture capture;
  Runs runs;
  for (const auto& step : {activate_at_start('a'), start(), load(1), finish(1), call(1)}) runs.play(step);
  const ActiveVersion b = bundle('b');
  runs.dir_.write("data/frontend-cache/versions/" + b.version + "/index.html", "b");
  runs.dir_.write("data/frontend-cache/versions/0.126.5-web.9/index.html", "old");
  ASSERT_TRUE(write_pending(runs.root(), b));
  // The mock application points at the same data folder, so the activation finds the cache root
  // the keeper uses.
  auto app = std::make_shared<platform::mock::MockApp>();
  app->set_data_dir(runs.data());
  ASSERT_TRUE(activate_pending_at_startup(*app, runs.run_->kept_versions()));
  EXPECT_TRUE(fs::exists(runs.root() / "versions" / bundle('a').version / "index.html"));
  EXPECT_TRUE(fs::exists(runs.root() / "versions" / b.version / "index.html"));
  EXPECT_FALSE(fs::exists(runs.root() / "versions" / "0.126.5-web.9"));
}

}  // namespace
}  // namespace tessaline::frontend_cache
