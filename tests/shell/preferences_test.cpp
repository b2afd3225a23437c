// preferences.json: read leniently, replaced whole, and the two commands that reach it from the
// page through the real bridge and permission tables.
#include "shell/preferences.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/mock/mock_app.h"
#include "shell/bundle_config.h"
#include "shell/commands.h"
#include "support/files.h"
#include "support/log.h"
#include "command_answer.h"
#include "test_support.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using platform::mock::MockApp;

// Returns the file names in dir, each followed by a space, in directory iteration order. It is
// used to spot a temporary file left next to the preferences file.
std::string listing(const fs::path& dir) {
  std::string names;
  for (const auto& entry : fs::directory_iterator(dir)) names += entry.path().filename().string() + " ";
  return names;
}

// Each test gets its own temporary directory. The store resolves its path through a callback on
// use, so the data directory need not exist when a store is made.
class PreferencesTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "data" / kPreferencesFile; }
  // Each call builds a new store, so it reads the disk again rather than reusing what an earlier
  // store held.
  PreferenceStore store() const {
    return PreferenceStore([this]() -> Result<fs::path> { return file(); });
  }
  // Gives "<missing>" when the file cannot be read, so failure messages can still print something
  // when there is no file.
  std::string file_text() const {
    auto text = read_file_text(file());
    return text ? *text : "<missing>";
  }

  testing::TempDir dir_;
};

// Whatever is on disk, the store answers with usable preferences: each key that is there and
// boolean counts, everything else falls back to true.
TEST_F(PreferencesTest, TheFileIsReadLeniently) {
  const struct {
    const char* content;  // null: no file
    Preferences expected;
  } cases[] = {
      {nullptr, {true, true}},
      {"{}", {true, true}},
      {R"({"notifications": false})", {false, true}},
      {R"({"update_check": false, "notifications": true})", {true, false}},
      {R"({"notifications": false, "update_check": false, "theme": "dark"})", {false, false}},
      {R"({"notifications": "no", "update_check": 0})", {true, true}},
      {R"({"notifications": null, "update_check": false})", {true, false}},
      {R"([false, false])", {true, true}},
      {R"({"notifications": false)", {true, true}},
      {"", {true, true}},
      {"\xff\xfe", {true, true}},
  };
  // The data directory is removed before each case so one case's file cannot leak into the next,
  // including into the no-file case.
  for (const auto& c : cases) {
    const std::string shown = c.content ? testing::shown(c.content) : "no file";
    fs::remove_all(dir_.path() / "data");
    if (c.content) dir_.write("data/" + std::string(kPreferencesFile), c.content);
    auto preferences = store();
    EXPECT_EQ(preferences.get(), c.expected) << shown;
  }
}

// A bad file is told once, not at every read; a missing one is the normal first run.
TEST_F(PreferencesTest, ABadFileIsLoggedOnceAndAMissingOneNotAtAll) {
  {
    // No file exists yet, so any warning captured here would break the rule that a first run is
    // silent.
    log::Capture capture("warn");
    auto preferences = store();
    (void)preferences.get();
    EXPECT_TRUE(capture.lines().empty()) << capture.lines().front();
  }
  dir_.write("data/" + std::string(kPreferencesFile), "not json");
  log::Capture capture("warn");
  auto preferences = store();
  (void)preferences.get();
  (void)preferences.get();
  // After two reads of the bad file, an update still succeeds by writing an object built from the
  // defaults plus the change. The total warning count stays at one.
  ASSERT_TRUE(preferences.update({.notifications = false}));
  EXPECT_EQ(preferences.get(), (Preferences{false, true}));
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0], "WARN app_lib: " + file().string() +
                                    " is not a JSON object, using the default preferences");
}

TEST_F(PreferencesTest, AChangeIsWrittenWholeKeepingWhatOtherBuildsStored) {
  dir_.write("data/" + std::string(kPreferencesFile), R"({"theme": "dark", "notifications": true})");
  auto preferences = store();
  // Only update_check is given. Notifications keeps the value read from disk, and the unknown
  // theme key is carried into the written object unchanged.
  const auto changed = preferences.update({.update_check = false});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, (Preferences{true, false}));
  const Json written = Json::parse(file_text());
  EXPECT_EQ(written, Json::parse(R"({"theme": "dark", "notifications": true, "update_check": false})")) << file_text();
  // Exactly one entry may remain in the directory, so any temporary used to replace the file whole
  // must be gone afterwards.
  EXPECT_EQ(listing(file().parent_path()), std::string(kPreferencesFile) + " ") << "a temporary file was left";

  // A later run reads what was written.
  EXPECT_EQ(store().get(), (Preferences{true, false}));
}

TEST_F(PreferencesTest, TheFirstSaveCreatesTheDataDirectory) {
  auto preferences = store();
  // The data directory does not exist yet. Update creates it and writes both keys, with the
  // untouched one at its default of true.
  ASSERT_FALSE(fs::exists(file().parent_path()));
  const auto changed = preferences.update({.notifications = false});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(Json::parse(file_text()), Json::parse(R"({"notifications": false, "update_check": true})"));
}

// A save that cannot be written changes nothing: neither the file nor what this run goes by.
TEST_F(PreferencesTest, AFailedSaveLeavesTheFileAndTheRunningPreferencesAsTheyWere) {
  dir_.write("data/" + std::string(kPreferencesFile), R"({"notifications": true})");
  // The file's place is taken by a folder in the next store: the replacement cannot land.
  PreferenceStore blocked([this]() -> Result<fs::path> { return dir_.path() / "data"; });
  // Reading a directory as the file also falls back to the defaults. get reporting {true, true}
  // after the failed update shows the in-memory values were not changed either.
  const auto failed = blocked.update({.notifications = false});
  EXPECT_FALSE(failed);
  EXPECT_EQ(blocked.get(), (Preferences{true, true}));

  // When the path callback fails, update returns that same error text and get keeps the defaults.
  PreferenceStore nowhere([]() -> Result<fs::path> { return Err("HOME is not set"); });
  const auto refused = nowhere.update({.notifications = false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "HOME is not set");
  EXPECT_EQ(nowhere.get(), (Preferences{true, true}));
  // Neither failed store touched the real file.
  EXPECT_EQ(file_text(), R"({"notifications": true})");
}

// ---- The commands ----------------------------------------------------------------------------

class PreferenceCommandsTest : public PreferencesTest {
 protected:
  // Builds the bridge from the loaded permission tables and the trusted origins. It then installs
  // the commands against services whose preferences store points at this fixture's file.
  PreferenceCommandsTest() {
    auto permissions = load_permissions();
    EXPECT_TRUE(permissions) << permissions.error();
    bridge_ = std::make_unique<bridge::Bridge>(std::move(*permissions), platform::TrustedOrigins(trusted_origins()));
    services_.preferences = preferences_;
    install_commands(*bridge_, services_);
  }
  // Lets worker jobs started by the commands finish before the fixture's members are destroyed.
  ~PreferenceCommandsTest() override { app_->workers().wait_idle(); }

  // Sends one raw JSON message through the bridge, as the page would, and blocks until its answer
  // or error arrives.
  Result<Json> call(const std::string& message) {
    return testing::wait_for_answer(testing::send_command(*bridge_, app_, message));
  }

  // Members are built in declaration order. config_, compact_ and preferences_ exist before
  // services_ uses them, and the constructor body runs only after all of them.
  config::ConfigStore config_{[this]() -> Result<fs::path> { return dir_.path() / "desktop.yaml"; },
                              "https://primary.test", [] { return config::DesktopConfig{}; }};
  std::atomic<bool> compact_{false};
  std::shared_ptr<PreferenceStore> preferences_ =
      std::make_shared<PreferenceStore>([this]() -> Result<fs::path> { return file(); });
  ShellServices services_{config_, std::make_shared<WindowGeometryKeeper>(config_, compact_), compact_};
  std::unique_ptr<bridge::Bridge> bridge_;
  std::shared_ptr<MockApp> app_ = std::make_shared<MockApp>();
};

// Each answer is the whole object, keys in their order, after the change; what is left out of
// a change stays as it was.
TEST_F(PreferenceCommandsTest, TheCommandsAnswerThePreferencesAfterEachChange) {
  // Arguments name the key updateCheck, while answers use update_check. A null value leaves that
  // preference as it was, and an unknown key such as theme is left out of the answer.
  const struct {
    const char* message;
    const char* answer;
  } steps[] = {
      {R"({"cmd":"get_preferences"})", R"({"notifications":true,"update_check":true})"},
      {R"({"cmd":"set_preferences","args":{"notifications":false}})", R"({"notifications":false,"update_check":true})"},
      {R"({"cmd":"set_preferences","args":{"updateCheck":false}})", R"({"notifications":false,"update_check":false})"},
      {R"({"cmd":"set_preferences","args":{}})", R"({"notifications":false,"update_check":false})"},
      {R"({"cmd":"set_preferences","args":{"notifications":null,"updateCheck":true}})",
       R"({"notifications":false,"update_check":true})"},
      {R"({"cmd":"set_preferences","args":{"notifications":true,"updateCheck":false,"theme":"dark"}})",
       R"({"notifications":true,"update_check":false})"},
      {R"({"cmd":"get_preferences"})", R"({"notifications":true,"update_check":false})"},
  };
  for (const auto& step : steps) {
    const auto answer = call(step.message);
    ASSERT_TRUE(answer) << step.message << ": " << answer.error();
    EXPECT_EQ(answer->dump(), step.answer) << step.message;
  }
  // What is on disk at the end matches the last answer.
  EXPECT_EQ(Json::parse(file_text()), Json::parse(R"({"notifications": true, "update_check": false})"));
}

TEST_F(PreferenceCommandsTest, AChangeOfTheWrongTypeIsRefusedAndChangesNothing) {
  // Each message gives at least one key a non-boolean value, and the error must name that key. In
  // the third message, the valid notifications value is not applied either.
  const struct {
    const char* message;
    const char* named;  // the key the error names
  } refused[] = {
      {R"({"cmd":"set_preferences","args":{"notifications":"false"}})", "notifications"},
      {R"({"cmd":"set_preferences","args":{"updateCheck":0}})", "updateCheck"},
      {R"({"cmd":"set_preferences","args":{"notifications":false,"updateCheck":"yes"}})", "updateCheck"},
  };
  for (const auto& c : refused) {
    const auto answer = call(c.message);
    ASSERT_FALSE(answer) << c.message;
    EXPECT_NE(answer.error().find(c.named), std::string::npos) << c.message << ": " << answer.error();
  }
  // No file was created, so no part of any refused message was saved.
  EXPECT_FALSE(fs::exists(file())) << file_text();
  EXPECT_EQ(preferences_->get(), (Preferences{true, true}));
}

TEST_F(PreferenceCommandsTest, AFailedSaveIsTheAnswer) {
  // The data directory's place is taken by a file.
  dir_.write("data", "");
  // The error must contain the data directory's path, so the page learns where the save failed.
  const auto answer = call(R"({"cmd":"set_preferences","args":{"notifications":false}})");
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find(file().parent_path().string()), std::string::npos) << answer.error();
}

}  // namespace
}  // namespace tessaline
