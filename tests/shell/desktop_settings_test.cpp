// The hold of the origin probes on a first start: they wait for the dashboard's first answer,
// for a bound, or for a quit, whichever comes first.
#include "shell/desktop_settings.h"

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessaline {
namespace {

using namespace std::chrono_literals;

// A probe that notes when it ran among the test's own steps.
class Steps {
 public:
  void note(std::string step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  std::vector<std::string> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  config::ConfigStore::Fallback probe() {
    return [this] {
      note("probe");
      return config::DesktopConfig{"https://probed.test", {}, {}, {}};
    };
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> steps_;
};

// A hold that a passing run never reaches: only the event under test ends the wait. Bounded,
// with kGiveUp shorter, so that a wait that misses its event fails the test instead of hanging.
constexpr auto kLongHold = std::chrono::milliseconds(20s);
constexpr auto kGiveUp = 10s;

// What the fallback running as `resolving` gives, or nothing when it has not ended by kGiveUp;
// `release` is then requested, so that a wait that ignores its hold still ends.
std::optional<config::DesktopConfig> resolved_by(std::future<config::DesktopConfig>& resolving,
                                                 std::stop_source& release) {
  if (resolving.wait_for(kGiveUp) != std::future_status::ready) {
    release.request_stop();
    return std::nullopt;
  }
  return resolving.get();
}

TEST(HeldProbe, ThePageAnsweredLetsTheProbesStart) {
  Gate allowed;
  Steps steps;
  std::stop_source release;
  auto resolving = std::async(std::launch::async, held_probe(allowed, kLongHold, release.get_token(), steps.probe()));
  // Time for a probe that does not wait to run first; it cannot make a probe that waits fail.
  EXPECT_EQ(resolving.wait_for(50ms), std::future_status::timeout) << "the probe did not wait for the page";
  steps.note("first answer");
  allowed.open();
  const auto resolved = resolved_by(resolving, release);
  ASSERT_TRUE(resolved) << "the first answer did not end the wait";
  EXPECT_EQ(resolved->dashboard_origin, "https://probed.test");
  EXPECT_EQ(steps.steps(), (std::vector<std::string>{"first answer", "probe"}));
}

TEST(HeldProbe, AnOpenGateOrAnEndedHoldDoesNotWait) {
  struct Case {
    const char* name;
    bool open;
    std::chrono::milliseconds hold;
  };
  const Case cases[] = {
      {"the page has answered already", true, kLongHold},
      {"the hold has passed without an answer", false, 0ms},
  };
  for (const auto& c : cases) {
    Gate allowed;
    if (c.open) allowed.open();
    Steps steps;
    std::stop_source release;
    auto resolving = std::async(std::launch::async, held_probe(allowed, c.hold, release.get_token(), steps.probe()));
    const auto resolved = resolved_by(resolving, release);
    ASSERT_TRUE(resolved) << c.name << ": still waiting";
    EXPECT_EQ(resolved->dashboard_origin, "https://probed.test") << c.name;
    EXPECT_EQ(steps.steps(), std::vector<std::string>{"probe"}) << c.name;
  }
}

TEST(HeldProbe, AQuitEndsTheWait) {
  Gate allowed;
  Steps steps;
  std::stop_source quit;
  auto resolving = std::async(std::launch::async, held_probe(allowed, kLongHold, quit.get_token(), steps.probe()));
  EXPECT_EQ(resolving.wait_for(50ms), std::future_status::timeout) << "the probe did not wait";
  steps.note("quit");
  quit.request_stop();
  // The probe itself sees the same token and fails at once; here it only has to be reached.
  const auto resolved = resolved_by(resolving, quit);
  ASSERT_TRUE(resolved) << "the quit did not end the wait";
  EXPECT_EQ(steps.steps(), (std::vector<std::string>{"quit", "probe"}));
}

}  // namespace
}  // namespace tessaline
