// The origins derived from a configuration, and the choice between the two probed origins
// (with fake probes; the real ones are in probe_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/origins.h"
#include "config_testing.h"
#include "support/log.h"

namespace tessaline::config {
namespace {

using namespace std::chrono_literals;

// Builds a config that differs only in the three origin fields under test; the window field is
// left absent, so a comparison never depends on geometry.
DesktopConfig with(std::string dashboard, std::optional<std::string> api, std::optional<std::string> ws) {
  return DesktopConfig{std::move(dashboard), std::move(api), std::move(ws), std::nullopt};
}

TEST(ApiOrigin, OverrideUnlessBlankByUnicodeWhiteSpace) {
  const std::string dashboard = "https://dash.test";
  // Each pair is an API override and what api_origin must return. An absent override, or one made
  // only of White_Space characters (ASCII or not), gives the dashboard origin. Any other text
  // comes back byte for byte and untrimmed, even when it is a single invisible character or not
  // valid UTF-8.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, dashboard},
      {"", dashboard},
      {"   ", dashboard},
      {"\t\n\v\f\r ", dashboard},
      {"\xC2\x85\xC2\xA0\xE1\x9A\x80", dashboard},                  // NEL, no-break, ogham space mark
      {"\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9", dashboard},  // en quad, hair space, LS, PS
      {"\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", dashboard},          // narrow no-break, math, ideographic
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},                              // zero width space is no White_Space
      {"\xE1\xA0\x8E", "\xE1\xA0\x8E"},                              // nor is the Mongolian vowel separator
      {"\xEF\xBB\xBF", "\xEF\xBB\xBF"},                              // nor the byte order mark
      {" \xFF ", " \xFF "},                                          // a byte that is no character
      {"https://api.test", "https://api.test"},
      {"  https://api.test \t", "  https://api.test \t"},           // given untrimmed
      {"x", "x"},
  };
  for (const auto& [api, expected] : cases) {
    // In a loop every failure points to the same source line, so the trace names the override, or
    // "absent", to show which case failed.
    SCOPED_TRACE("api_origin: " + (api ? shown(*api) : std::string("absent")));
    // The stream override is absent, so only api_origin's own override decides the result.
    EXPECT_EQ(api_origin(with(dashboard, api, std::nullopt)), expected);
  }
}

TEST(DaemonStreamUrl, OverrideOrDerivedFromTheDashboardOrigin) {
  struct Case {
    std::string dashboard;
    std::optional<std::string> agentd_ws;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"https://localhost:8443/", std::nullopt, "wss://localhost:8443/api/daemon/stream"},
      {"http://localhost:8080//", std::nullopt, "ws://localhost:8080/api/daemon/stream"},
      {"https://app.tessaline.dev", std::nullopt, "wss://app.tessaline.dev/api/daemon/stream"},
      {"https://a.test/base/", std::nullopt, "wss://a.test/base/api/daemon/stream"},
      {"https://a.test/http://b", std::nullopt, "wss://a.test/ws://b/api/daemon/stream"},
      {"http://a/http://b/https://c", std::nullopt, "ws://a/http://b/wss://c/api/daemon/stream"},
      {"HTTPS://a.test", std::nullopt, "HTTPS://a.test/api/daemon/stream"},  // the texts, as they are
      {"a.test", std::nullopt, "a.test/api/daemon/stream"},
      {"", std::nullopt, "/api/daemon/stream"},
      {"///", std::nullopt, "/api/daemon/stream"},
      {"https://a.test", "", ""},
      {"https://a.test", "ws://custom:1/stream/", "ws://custom:1/stream/"},
      {"https://a.test", "  ", "  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("dashboard_origin " + shown(c.dashboard) + ", agentd_ws " +
                 (c.agentd_ws ? shown(*c.agentd_ws) : std::string("absent")));
    // The API override stays absent here, so the derivation rests on the dashboard origin alone.
    EXPECT_EQ(daemon_stream_url(with(c.dashboard, std::nullopt, c.agentd_ws)), c.expected);
  }
}

// An API override is present, yet the derived stream URL still uses the dashboard origin's host.
TEST(DaemonStreamUrl, NeverDerivedFromTheApiOrigin) {
  EXPECT_EQ(daemon_stream_url(with("https://dash.test", "https://api.test", std::nullopt)),
            "wss://dash.test/api/daemon/stream");
}

TEST(ChooseOrigin, FasterSuccessWinsTiesGoToTheSecondary) {
  const std::string primary = "https://primary.test";
  // Wraps an origin and its elapsed time in a present probe result; an absent optional stands for
  // a failed probe.
  const auto probe = [](std::string origin, std::chrono::nanoseconds elapsed) {
    return std::optional<ProbeResult>(ProbeResult{std::move(origin), elapsed});
  };
  struct Case {
    std::string name;
    std::optional<ProbeResult> secondary, primary;
    std::string expected;
  };
  // A failed probe never wins. When both fail, the third argument (the primary origin) is
  // returned. When both succeed, the strictly shorter time wins and any tie, zero included, goes
  // to the secondary. The 1 ns case shows the times are compared at full nanosecond precision.
  const std::vector<Case> cases = {
      {"both failed", std::nullopt, std::nullopt, primary},
      {"only the secondary", probe("S", 900ms), std::nullopt, "S"},
      {"only the primary", std::nullopt, probe("P", 900ms), "P"},
      {"primary faster", probe("S", 20ms), probe("P", 10ms), "P"},
      {"primary faster by 1 ns", probe("S", 10'000'001ns), probe("P", 10ms), "P"},
      {"secondary faster", probe("S", 10ms), probe("P", 20ms), "S"},
      {"exact tie", probe("S", 10ms), probe("P", 10ms), "S"},
      {"zero tie", probe("S", 0ns), probe("P", 0ns), "S"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The argument order is secondary, then primary, then the origin used when both failed.
    EXPECT_EQ(choose_origin(c.secondary, c.primary, primary), c.expected);
  }
}

// These two origins are the ones resolve_without_yaml probes in the tests below; the primary is
// named first.
const DefaultOrigins kOrigins{"https://primary.test", "https://secondary.test"};

TEST(ResolveWithoutYaml, ProbesBothAtOnceAndLogsTheChoice) {
  // Each probe waits (up to 5 s) for the other to have started: only parallel probes both
  // succeed within that wait.
  std::mutex mutex;
  std::condition_variable arrived;
  std::set<std::string> started;
  // Each call records its origin, wakes any waiting call, and then waits until both origins have
  // started. If the probes ran one after the other, the first would wait the full 5 s and fail.
  const Probe probe = [&](const std::string& origin) -> std::optional<ProbeResult> {
    std::unique_lock lock(mutex);
    started.insert(origin);
    arrived.notify_all();
    // The predicate is checked before any wait and again after each wake-up, so a notify sent
    // before this call begins waiting is not lost.
    if (!arrived.wait_for(lock, 5s, [&] { return started.size() == 2; })) return std::nullopt;
    // The primary reports 1 ms and the secondary 2 ms, so the primary wins on time.
    return ProbeResult{origin, origin == kOrigins.secondary ? 2ms : 1ms};
  };
  // The capture collects the log lines emitted while it exists, so the single choice message can
  // be compared exactly.
  log::Capture capture("info");
  const DesktopConfig config = resolve_without_yaml(kOrigins, probe);
  // Without a YAML file, the resolved config carries only the chosen dashboard origin; every
  // override and the window are absent.
  EXPECT_EQ(config, (DesktopConfig{kOrigins.primary, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(started, (std::set<std::string>{kOrigins.primary, kOrigins.secondary}));
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"INFO app_lib::config: config: desktop.yaml absent or "
                                                      "invalid; selected dashboard origin https://primary.test"});
}

TEST(ResolveWithoutYaml, AProbeThatThrowsCountsAsFailed) {
  struct Case {
    std::string name;
    bool secondary_throws, primary_throws;
    std::string expected;
  };
  // The secondary takes 50 ms against the primary's 1 ms, so the secondary can only win when the
  // primary throws. When both throw, the result is the primary, as when both probes fail.
  const std::vector<Case> cases = {
      {"secondary throws", true, false, kOrigins.primary},
      {"primary throws", false, true, kOrigins.secondary},
      {"both throw", true, true, kOrigins.primary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda captures the case by reference, so each iteration's probe throws according to
    // that case's flags.
    const Probe probe = [&](const std::string& origin) -> std::optional<ProbeResult> {
      const bool secondary = origin == kOrigins.secondary;
      if (secondary ? c.secondary_throws : c.primary_throws) throw std::runtime_error("probe broke");
      // The secondary would lose on time, were it not for the other probe's failure.
      return ProbeResult{origin, secondary ? 50ms : 1ms};
    };
    log::Capture capture("info");
    EXPECT_EQ(resolve_without_yaml(kOrigins, probe).dashboard_origin, c.expected);
    // Even when probes throw, exactly one log line is written per resolution.
    EXPECT_EQ(capture.lines().size(), 1u);
  }
}

}  // namespace
}  // namespace tessaline::config
