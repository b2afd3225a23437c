// The origin probes against real servers on 127.0.0.1 (TLS with the test authority): status,
// certificates, time-outs and the choice they lead to. Waits on real time-outs, at small bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/origins.h"
#include "support/log.h"
#include "tls_server.h"

namespace tessaline::config {
namespace {

using namespace std::chrono_literals;
using testing::Route;
using testing::TlsServer;

// An https origin where nothing listens any more.
std::string closed_origin() {
  TlsServer server;
  return server.origin();
}

TEST(ProbeOrigin, ASuccessGivesTheOriginAndTheTimeOfAGetOfItsRoot) {
  TlsServer server;
  server.route("/", {.body = "<!doctype html>root"});
  const auto result = probe_origin(server.origin());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->origin, server.origin());
  EXPECT_GT(result->elapsed, 0ns);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/");
}

TEST(ProbeOrigin, OnlyA2xxStatusSucceeds) {
  TlsServer server;
  for (int status : {200, 201, 204, 299, 300, 304, 400, 404, 500, 503}) {
    SCOPED_TRACE("status " + std::to_string(status));
    server.route("/", {.status = status, .body = status == 204 || status == 304 ? "" : "body"});
    EXPECT_EQ(probe_origin(server.origin()).has_value(), status >= 200 && status <= 299);
  }
}

TEST(ProbeOrigin, TheElapsedTimeIncludesTheWholeBody) {
  TlsServer server;
  server.route("/", {.body = "slow body", .stall_before_body = 300ms});
  const auto result = probe_origin(server.origin());
  ASSERT_TRUE(result);
  EXPECT_GE(result->elapsed, 300ms);
}

TEST(ProbeOrigin, TransportFailuresFail) {
  TlsServer untrusted({.certificate = TlsServer::Certificate::untrusted_ca});
  TlsServer other_host({.certificate = TlsServer::Certificate::other_host});
  TlsServer short_body;
  untrusted.route("/", {});
  other_host.route("/", {});
  short_body.route("/", {.body = "cut", .content_length = 100});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"untrusted certificate", untrusted.origin()},
      {"certificate for another host", other_host.origin()},
      {"body shorter than announced", short_body.origin()},
      {"closed port", closed_origin()},
      {"not a URL", "not a url"},
      {"not http", "ftp://127.0.0.1"},
  };
  for (const auto& [name, origin] : cases) {
    SCOPED_TRACE(name + ": " + origin);
    EXPECT_EQ(probe_origin(origin).has_value(), false);
  }
}

struct Timed {
  DesktopConfig config;
  std::chrono::steady_clock::duration elapsed;
};

Timed timed_resolve(const DefaultOrigins& origins, std::chrono::milliseconds bound = kProbeTimeout) {
  const auto start = std::chrono::steady_clock::now();
  auto config = resolve_without_yaml(origins, {}, bound);
  return {std::move(config), std::chrono::steady_clock::now() - start};
}

// The tests below wait out a probe's bound at this value instead of the application's.
constexpr std::chrono::milliseconds kSmallBound{400};

TEST(ResolveWithoutYaml, OnlyTheSecondaryAnswering200WinsAndIsLogged) {
  TlsServer primary, secondary;  // the primary has no route for "/": 404
  secondary.route("/", {.body = "ok"});
  log::Capture capture("info");
  const auto config = resolve_without_yaml({primary.origin(), secondary.origin()});
  EXPECT_EQ(config, (DesktopConfig{secondary.origin(), std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"INFO app_lib::config: config: desktop.yaml absent or "
                                                      "invalid; selected dashboard origin " + secondary.origin()});
  EXPECT_EQ(api_origin(config), secondary.origin());
}

TEST(ResolveWithoutYaml, AFast404LosesToASlow200) {
  TlsServer primary, secondary;
  primary.route("/", {.status = 404, .body = "no"});
  secondary.route("/", {.body = "ok", .stall_before_head = 300ms});
  EXPECT_EQ(resolve_without_yaml({primary.origin(), secondary.origin()}).dashboard_origin, secondary.origin());
}

TEST(ResolveWithoutYaml, TheFasterOfTwoSuccessesWins) {
  TlsServer fast, slow;
  fast.route("/", {.body = "ok"});
  slow.route("/", {.body = "ok", .stall_before_head = 300ms});
  EXPECT_EQ(resolve_without_yaml({fast.origin(), slow.origin()}).dashboard_origin, fast.origin());
  EXPECT_EQ(resolve_without_yaml({slow.origin(), fast.origin()}).dashboard_origin, fast.origin());
}

// Neither answers before the bound: both probes wait it out (side by side, which
// ProbesBothAtOnceAndLogsTheChoice shows without a clock) and the primary is chosen.
TEST(ResolveWithoutYaml, NeitherAnsweringGivesThePrimaryWithinTheBound) {
  TlsServer primary, secondary;
  primary.route("/", {.body = "late", .stall_before_head = 8s});
  secondary.route("/", {.body = "late", .stall_before_head = 8s});
  log::Capture capture("info");
  const auto [config, elapsed] = timed_resolve({primary.origin(), secondary.origin()}, kSmallBound);
  EXPECT_EQ(config.dashboard_origin, primary.origin());
  EXPECT_GE(elapsed, kSmallBound);
  EXPECT_EQ(capture.lines().size(), 1u);
}

// The application's bound, and that it covers the whole request: a server that stalls before
// its head or inside its body fails the probe once the bound has passed.
TEST(ProbeOrigin, TheBoundIsFiveSecondsForTheWholeRequest) {
  EXPECT_EQ(kProbeTimeout, 5s);
  TlsServer server;
  const std::pair<const char*, Route> cases[] = {
      {"before the head", {.body = "late", .stall_before_head = 8s}},
      {"before the body", {.body = "late", .stall_before_body = 8s}},
      {"inside the body", {.body = "a body that trickles in", .piece_size = 4, .piece_pause = 150ms}},
  };
  for (const auto& [name, route] : cases) {
    server.route("/", route);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe_origin(server.origin(), {}, kSmallBound)) << name;
    EXPECT_GE(std::chrono::steady_clock::now() - start, kSmallBound) << name;
  }
}

TEST(ResolveWithoutYaml, NeitherReachableGivesThePrimary) {
  const DefaultOrigins origins{closed_origin(), closed_origin()};
  const auto [config, elapsed] = timed_resolve(origins);
  EXPECT_EQ(config.dashboard_origin, origins.primary);
  EXPECT_LT(elapsed, kProbeTimeout + 1s);
}

}  // namespace
}  // namespace tessaline::config
