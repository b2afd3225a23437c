/*
 * Checks how application_data_dir picks the data folder from XDG_DATA_HOME and HOME. Each case
 * sets both variables and restores them afterwards.
 */
#include "platform/linux/data_dir.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace tessaline::platform {
namespace {

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is saved so the destructor can put it back; a variable that was unset stays
    // unset.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value unsets the variable, which is how a case says it is absent.
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataDir, FollowsTheXdgRules) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string expected;  // "error" for a failure
  };
  // An absolute XDG_DATA_HOME is used as is. An unset, empty or relative one falls back to
  // HOME/.local/share. With HOME unset or empty the call fails. The id is appended in each
  // successful case.
  const Case cases[] = {
      {"/data", "/home/u", "/data/com.tessaline.agent"},
      {nullptr, "/home/u", "/home/u/.local/share/com.tessaline.agent"},
      {"", "/home/u", "/home/u/.local/share/com.tessaline.agent"},
      {"relative/dir", "/home/u", "/home/u/.local/share/com.tessaline.agent"},
      {nullptr, nullptr, "error"},
      {nullptr, "", "error"},
  };
  for (const auto& c : cases) {
    // Both guards live for one iteration only, so each case starts from the environment the test
    // began with.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    const auto dir = application_data_dir("com.tessaline.agent");
    EXPECT_EQ(dir ? dir->string() : "error", c.expected)
        << "XDG_DATA_HOME=" << (c.xdg ? c.xdg : "(unset)") << " HOME=" << (c.home ? c.home : "(unset)");
  }
}

}  // namespace
}  // namespace tessaline::platform
