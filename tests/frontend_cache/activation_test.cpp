// Activation, resolution, pruning and the cache's state, over a real cache folder.
#include "frontend_cache/activation.h"

#include <gtest/gtest.h>

#include "platform/mock/mock_app.h"
#include "support/files.h"
#include "support/log.h"
#include "failing_readdir.h"
#include "test_support.h"

namespace tessaline::frontend_cache {
namespace {

namespace fs = std::filesystem;
using platform::mock::MockApp;

class ActivationTest : public ::testing::Test {
 protected:
  // Points the mock application's data directory into the temporary folder, so every cache path
  // the functions under test derive from the application falls under dir_ and matches root().
  ActivationTest() { app_->set_data_dir(dir_.path() / "data"); }

  // Only a path: nothing creates this folder, which lets a test check that a call never created
  // it.
  fs::path root() const { return dir_.path() / "data" / "frontend-cache"; }

  // A bundle directory with (or without) its index page.
  void bundle(const std::string& version, bool with_index = true) const {
    // The asset is written in every case, so the version directory exists even without an index
    // page; a test can then tell a bundle that is incomplete from one that is absent.
    dir_.write("data/frontend-cache/versions/" + version + "/assets/app.js", "app");
    // The page holds the version text, so a test can read back which bundle's page it reached.
    if (with_index) dir_.write("data/frontend-cache/versions/" + version + "/index.html", version);
  }
  // Any name other than kCurrentRecord writes the pending record; a failed write fails the test
  // here instead of later showing up as a wrong activation.
  void record(std::string_view name, const ActiveVersion& r) const {
    // The root is made first, so a record can go in before any bundle exists.
    fs::create_directories(root());
    ASSERT_TRUE(name == kCurrentRecord ? write_current(root(), r) : write_pending(root(), r));
  }
  // Checks relative to the cache root, not to dir_.
  bool exists(const std::string& relative) const { return fs::exists(root() / relative); }

  testing::TempDir dir_;
  std::shared_ptr<MockApp> app_ = std::make_shared<MockApp>();  // version 0.126.5
  // Collects the log lines of the whole test; only the stale-prune test reads them.
  log::Capture capture_;
};

// Against application 0.126.5: a web build of older numbers is refused, one of equal or higher
// numbers passes, and a floor blocks only when it parses and is above the application.
TEST(PendingCompatible, FollowsTheVersionAndTheFloor) {
  struct Case {
    ActiveVersion pending;
    bool expected;
  };
  const Case cases[] = {
      {{"0.126.5-web.2"}, true},
      {{"0.126.4-web.9"}, false},
      {{"0.127.0-web.1"}, true},
      {{"not a version"}, false},
      {{"0.126.5-web.2", "0.127.0"}, false},
      {{"0.126.5-web.2", "0.126.5"}, true},
      {{"0.126.5-web.2", "soon"}, true},  // an unreadable floor does not block activation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pending_compatible(c.pending, "0.126.5"), c.expected)
        << c.pending.version << " floor " << c.pending.min_app_version.value_or("-");
  }
  // An application version that does not parse refuses even a pending build of matching numbers.
  EXPECT_FALSE(pending_compatible({"0.126.5-web.2"}, "garbage"));
}

TEST_F(ActivationTest, ACompatibleCompletePendingBundleBecomesCurrent) {
  bundle("0.126.5-web.2");
  // The fields are version, min_app_version, source_commit, sha256 and generated_at, as
  // frontend_info's output below bears out; the 64-character value stands where a hex digest goes.
  record(kPendingRecord, {"0.126.5-web.2", std::nullopt, "abc", std::string(64, 'a'), "2026-12-01"});
  const auto activated = activate_pending(*app_);
  ASSERT_TRUE(activated) << activated.error();
  EXPECT_EQ(*activated, "0.126.5-web.2");
  EXPECT_FALSE(exists("PENDING.json"));
  // Activation carries every field of the pending record into the current one unchanged.
  EXPECT_EQ(read_current(root()), (ActiveVersion{"0.126.5-web.2", std::nullopt, "abc", std::string(64, 'a'),
                                                 "2026-12-01"}));
  const auto active = resolve_active(root(), "0.126.5");
  ASSERT_TRUE(active);
  // Resolution maps the current record to versions/<version> under the root.
  EXPECT_EQ(active->dir, root() / "versions" / "0.126.5-web.2");
}

// The cases share one root in turn; since none writes a current record, a case cannot see one left
// by the case before.
TEST_F(ActivationTest, AnIncompatibleOrIncompletePendingBundleIsDroppedWithItsDirectoryKept) {
  struct Case {
    ActiveVersion pending;
    bool with_index;
  };
  // The cases are numbers older than the application, a floor above it, and a bundle without its
  // index page.
  const Case cases[] = {{{"0.126.4-web.9"}, true}, {{"0.126.5-web.3", "0.127.0"}, true}, {{"0.126.5-web.4"}, false}};
  for (const auto& c : cases) {
    bundle(c.pending.version, c.with_index);
    record(kPendingRecord, c.pending);
    const auto activated = activate_pending(*app_);
    // Dropping a pending bundle is a success with no version, not an error.
    ASSERT_TRUE(activated) << c.pending.version;
    EXPECT_EQ(*activated, std::nullopt) << c.pending.version;
    EXPECT_FALSE(exists("PENDING.json")) << c.pending.version;
    EXPECT_FALSE(exists("CURRENT.json")) << c.pending.version;
    // Activation removes only the record; the bundle's folder stays, and removing it falls to the
    // prune.
    EXPECT_TRUE(exists("versions/" + c.pending.version)) << c.pending.version;
  }
}

TEST_F(ActivationTest, NothingPendingActivatesNothingAndWritesNothing) {
  const auto activated = activate_pending(*app_);
  ASSERT_TRUE(activated);
  EXPECT_EQ(*activated, std::nullopt);
  // With nothing pending not even the root is created.
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(ActivationTest, AFailedWriteKeepsThePendingRecord) {
  bundle("0.126.5-web.2");
  record(kPendingRecord, {"0.126.5-web.2"});
  // A non-empty folder sits at the current record's path, so writing that record fails.
  fs::create_directories(root() / "CURRENT.json" / "occupied");  // a folder where the record goes
  const auto activated = activate_pending(*app_);
  EXPECT_FALSE(activated);
  // On that failure the pending record is still there for a later call.
  EXPECT_TRUE(exists("PENDING.json"));
}

// The cases use distinct versions, so each has its own folder while the current record is
// overwritten each time.
TEST_F(ActivationTest, ResolutionRefusesWhatCannotBeServed) {
  struct Case {
    const char* name;
    ActiveVersion current;
    bool with_index;
    bool resolves;
  };
  const Case cases[] = {
      {"same numbers", {"0.126.5-web.3"}, true, true},
      {"newer than the application", {"0.127.1-web.1"}, true, true},
      {"older than the application", {"0.126.4-web.3"}, true, false},
      {"no index page", {"0.126.5-web.5"}, false, false},
      {"floor above the application", {"0.126.5-web.6", "0.127.0"}, true, false},
      {"unreadable floor", {"0.126.5-web.7", "soon"}, true, false},
      {"version that does not parse", {"web.8"}, true, false},
  };
  for (const auto& c : cases) {
    bundle(c.current.version, c.with_index);
    record(kCurrentRecord, c.current);
    EXPECT_EQ(resolve_active(root(), "0.126.5").has_value(), c.resolves) << c.name;
  }
  // A root that does not exist resolves to nothing.
  EXPECT_FALSE(resolve_active(dir_.path() / "nowhere", "0.126.5"));
}

// The pending web.2 becomes current, then every other version folder goes, the previous current
// included.
TEST_F(ActivationTest, StartupActivationPrunesEveryOtherVersionOnceABundleResolves) {
  bundle("0.126.5-web.1");
  bundle("0.126.5-web.2");
  bundle("0.126.4-web.9");
  record(kCurrentRecord, {"0.126.5-web.1"});
  record(kPendingRecord, {"0.126.5-web.2"});
  const auto activated = activate_pending_at_startup(*app_);
  ASSERT_TRUE(activated);
  EXPECT_EQ(*activated, "0.126.5-web.2");
  EXPECT_TRUE(exists("versions/0.126.5-web.2/index.html"));
  EXPECT_FALSE(exists("versions/0.126.5-web.1"));
  EXPECT_FALSE(exists("versions/0.126.4-web.9"));
}

// Only real directories under versions/ are removed: a plain file stays, links to folders stay as
// links, and the folder a link points to keeps its content.
TEST_F(ActivationTest, StartupPruneDeletesOnlyDirectoriesAndFollowsNoLink) {
  bundle("0.126.5-web.1");
  bundle("0.126.4-web.9");
  dir_.write("data/frontend-cache/versions/notes.txt", "the user's");
  dir_.write("elsewhere/0.126.3-web.1/index.html", "kept");
  fs::create_directory_symlink(dir_.path() / "elsewhere" / "0.126.3-web.1", root() / "versions" / "0.126.3-web.1");
  fs::create_symlink(dir_.path() / "elsewhere", root() / "versions" / "elsewhere");
  record(kCurrentRecord, {"0.126.5-web.1"});
  ASSERT_TRUE(activate_pending_at_startup(*app_));
  EXPECT_TRUE(exists("versions/0.126.5-web.1/index.html"));
  EXPECT_FALSE(exists("versions/0.126.4-web.9"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root() / "versions" / "notes.txt")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root() / "versions" / "0.126.3-web.1")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root() / "versions" / "elsewhere")));
  EXPECT_EQ(*read_file_text(dir_.path() / "elsewhere" / "0.126.3-web.1" / "index.html"), "kept");
}

// The start-up step must go on when the listing of versions fails part way: the activation
// stands, the served bundle stays, nothing is thrown, and the next start prunes the rest.
TEST_F(ActivationTest, AListingThatFailsPartWayEndsOnlyThePrune) {
  const std::vector<std::string> others = {"0.126.4-web.1", "0.126.4-web.2", "0.126.4-web.3", "0.126.4-web.4"};
  // ".", "..", the current bundle and the others: a failure at each read, the first included.
  const int reads = static_cast<int>(others.size()) + 3;
  // Letting from zero up to reads minus one reads succeed puts the injected failure at every
  // position of the listing.
  for (int successes = 0; successes < reads; ++successes) {
    SCOPED_TRACE("readdir fails after " + std::to_string(successes) + " reads");
    // Each pass starts from an empty cache, since the previous pass's second start-up pruned the
    // other bundles.
    fs::remove_all(root());
    for (const auto& version : others) bundle(version);
    bundle("0.126.5-web.1");
    bundle("0.126.5-web.2");
    record(kCurrentRecord, {"0.126.5-web.1"});
    record(kPendingRecord, {"0.126.5-web.2"});
    // Holds a success with no version until the call assigns it; if the call threw, the check for
    // web.2 below fails.
    Result<std::optional<std::string>> activated = std::optional<std::string>();
    {
      // The failure is injected only inside this block; the checks and the second start-up after
      // it list folders normally.
      const testing::FailingReaddir failing(successes, EIO);
      EXPECT_NO_THROW(activated = activate_pending_at_startup(*app_));
      // Proves the listing reached the failing read, so the pass tested what it names.
      EXPECT_GT(failing.failures(), 0) << "the failure was not reached";
    }
    ASSERT_TRUE(activated);
    EXPECT_EQ(*activated, "0.126.5-web.2");
    EXPECT_TRUE(exists("versions/0.126.5-web.2/index.html"));
    EXPECT_TRUE(resolve_active(root(), "0.126.5"));

    // A second start-up with a working listing prunes everything the first one left.
    ASSERT_TRUE(activate_pending_at_startup(*app_));
    for (const auto& version : others) EXPECT_FALSE(exists("versions/" + version)) << version;
    EXPECT_FALSE(exists("versions/0.126.5-web.1"));
  }
}

// The current bundle lacks its index page, so nothing resolves and no folder is pruned, not even
// the older bundle.
TEST_F(ActivationTest, StartupActivationPrunesNothingWhenNoBundleResolves) {
  bundle("0.126.5-web.1", false);
  bundle("0.126.4-web.9");
  record(kCurrentRecord, {"0.126.5-web.1"});
  const auto activated = activate_pending_at_startup(*app_);
  ASSERT_TRUE(activated);
  EXPECT_TRUE(exists("versions/0.126.5-web.1"));
  EXPECT_TRUE(exists("versions/0.126.4-web.9"));
}

TEST_F(ActivationTest, TheStalePruneDeletesTheCacheOnlyWhenTheApplicationMovedPastIt) {
  std::atomic<bool> in_flight{false};
  bundle("0.126.5-web.3");
  record(kCurrentRecord, {"0.126.5-web.3"});
  // Bundle and application share the numbers 0.126.5, so the cache is not stale.
  ASSERT_TRUE(prune_stale_cache(*app_, in_flight));
  EXPECT_TRUE(exists("CURRENT.json")) << "equal numbers stay";

  // A second application at 0.127.0 over the same data folder, so the same cache now lies behind
  // it.
  auto upgraded = std::make_shared<MockApp>(platform::AppInfo{"Tessaline", "0.127.0", "com.tessaline.agent"});
  upgraded->set_data_dir(dir_.path() / "data");
  in_flight = true;  // a check is running: nothing happens
  // While the flag says a check is running the prune leaves the cache alone and still succeeds.
  ASSERT_TRUE(prune_stale_cache(*upgraded, in_flight));
  EXPECT_TRUE(fs::exists(root()));
  EXPECT_TRUE(in_flight.load()) << "the running check's claim stays";

  in_flight = false;
  // With the flag clear the whole root goes, the flag ends clear, and exactly one info line is
  // logged.
  ASSERT_TRUE(prune_stale_cache(*upgraded, in_flight));
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_FALSE(in_flight.load()) << "released after the prune";
  EXPECT_EQ(capture_.lines(), std::vector<std::string>{
                                  "INFO app_lib::frontend_cache: frontend hot cache: pruned cache older than app 0.127.0"});
}

// The cache must give the same answer as resolving afresh after every change of the record, the
// application version or the folder.
TEST_F(ActivationTest, TheRequestCacheFollowsEveryActivationAndPrune) {
  ActiveBundleCache cache;
  EXPECT_FALSE(cache.resolve(root(), "0.126.5")) << "no cache at all";

  bundle("0.126.5-web.1");
  bundle("0.126.5-web.2");
  record(kCurrentRecord, {"0.126.5-web.1"});
  auto active = cache.resolve(root(), "0.126.5");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->version, "0.126.5-web.1");

  // Replaced within the same second, with a record of the same size: still seen.
  record(kCurrentRecord, {"0.126.5-web.2"});
  active = cache.resolve(root(), "0.126.5");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->version, "0.126.5-web.2");

  // Under 0.127.0 the web.2 bundle is older than the application, so a fresh resolution refuses it
  // instead of reusing the cached answer.
  EXPECT_FALSE(cache.resolve(root(), "0.127.0")) << "another application version resolves afresh";
  record(kCurrentRecord, {"0.126.5-web.9"});  // no such bundle
  // The record names a version with no folder, so nothing resolves.
  EXPECT_FALSE(cache.resolve(root(), "0.126.5"));

  record(kCurrentRecord, {"0.126.5-web.1"});
  ASSERT_TRUE(cache.resolve(root(), "0.126.5"));
  fs::remove_all(root());  // the stale prune
  // Removing the root after a successful resolve must not leave that result served.
  EXPECT_FALSE(cache.resolve(root(), "0.126.5"));
}

// The bundled shape has six keys; the cache shape adds sha256 and source_commit; dump() gives the
// keys in sorted order in both, and the pending fields appear in either shape.
TEST_F(ActivationTest, FrontendInfoHasTwoShapesWithSortedKeys) {
  EXPECT_EQ(frontend_info(*app_).dump(),
            R"({"active_generated_at":null,"active_version":null,"app_version":"0.126.5",)"
            R"("pending_generated_at":null,"pending_version":null,"source":"bundled"})");

  bundle("0.126.5-web.1");
  record(kCurrentRecord, {"0.126.5-web.1", std::nullopt, std::nullopt, "ab12", "2026-12-01T00:00:00Z"});
  record(kPendingRecord, {"0.126.5-web.2", std::nullopt, std::nullopt, std::nullopt, "2026-12-02"});
  EXPECT_EQ(frontend_info(*app_).dump(),
            R"({"active_generated_at":"2026-12-01T00:00:00Z","active_version":"0.126.5-web.1",)"
            R"("app_version":"0.126.5","pending_generated_at":"2026-12-02","pending_version":"0.126.5-web.2",)"
            R"("sha256":"ab12","source":"cache","source_commit":null})");

  // Without its index page the current bundle no longer resolves, so the info falls back to the
  // bundled shape while still reporting the pending record.
  fs::remove(root() / "versions" / "0.126.5-web.1" / "index.html");
  EXPECT_EQ(frontend_info(*app_).dump(),
            R"({"active_generated_at":null,"active_version":null,"app_version":"0.126.5",)"
            R"("pending_generated_at":"2026-12-02","pending_version":"0.126.5-web.2","source":"bundled"})");
}

}  // namespace
}  // namespace tessaline::frontend_cache
