// The manifest fetch against real servers on 127.0.0.1 (TLS with the test authority): what is
// sent, which failures get which prefix, and the bounds (waited out at small values).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "frontend_cache/manifest.h"
#include "frontend_cache_testing.h"
#include "support/clock.h"
#include "tls_server.h"

namespace tessaline::frontend_cache {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Route;
using testing::TlsServer;

// The path each test server routes; the fetch's check query is appended to it.
constexpr const char* kPath = "/tessaline-releases/frontend-latest.json";
// Has no min_app_version and a null source_commit, so decoding gives both as absent, matching
// expected_manifest().
constexpr const char* kManifestJson =
    R"({"schema_version":1,"version":"0.126.5-web.12","download_url":"https://releases.example/b.tar.gz",)"
    R"("sha256":"ab","source_commit":null,"file_size":42,"generated_at":"2026-01-02T03:04:05Z"})";

// Aggregate order follows FrontendManifest: schema_version, version, min_app_version,
// download_url, sha256, source_commit, file_size, generated_at.
FrontendManifest expected_manifest() {
  return {1, "0.126.5-web.12", std::nullopt, "https://releases.example/b.tar.gz", "ab", std::nullopt, 42,
          "2026-01-02T03:04:05Z"};
}

struct Timed {
  Result<FrontendManifest> result;
  std::chrono::steady_clock::duration elapsed;
};

// Times the fetch on the steady clock, so a wall clock set by the caller's clock cannot skew the
// elapsed time; the default is the system clock.
Timed timed_fetch(const std::string& url, const Clock& clock = system_clock()) {
  const auto start = std::chrono::steady_clock::now();
  auto result = fetch_manifest(url, clock);
  return {std::move(result), std::chrono::steady_clock::now() - start};
}

// With a default FakeClock the query is check=1700000000000, a fixed value the expected target can
// spell out.
TEST(FetchManifest, GetsWithACheckQueryAndNoCacheAndDecodes) {
  TlsServer server;
  server.route(kPath, {.body = kManifestJson});
  const FakeClock clock;
  const auto manifest = fetch_manifest(server.url(kPath), clock);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(*manifest, expected_manifest());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, std::string(kPath) + "?check=1700000000000");
  EXPECT_EQ(requests[0].header("Cache-Control"), "no-cache");
}

TEST(FetchManifest, TheCheckValueIsTheWallClockInWholeMilliseconds) {
  using std::chrono::system_clock;
  struct Case {
    system_clock::time_point wall;
    std::string check;
  };
  // Microseconds are cut to whole milliseconds, 1'700'000'000'123'999 us giving 1700000000123 and
  // 999 us giving 0; a time before the epoch gives 0, not a negative number.
  const Case cases[] = {
      {system_clock::time_point(1'700'000'000'123'999us), "1700000000123"},
      {system_clock::time_point(999us), "0"},
      {system_clock::time_point(0s), "0"},
      {system_clock::time_point(-1h), "0"},  // before the epoch
  };
  TlsServer server;
  server.route(kPath, {.body = kManifestJson});
  for (const auto& c : cases) {
    FakeClock clock;
    clock.set_wall(c.wall);
    const auto manifest = fetch_manifest(server.url(kPath), clock);
    ASSERT_TRUE(manifest) << c.check << ": " << manifest.error();
    EXPECT_EQ(server.requests().back().target, std::string(kPath) + "?check=" + c.check);
  }
  // The system clock gives a different query on each check, not a constant.
  (void)fetch_manifest(server.url(kPath), tessaline::system_clock());
  // Read after the fetch, so the value sent can be no later than this and, within a minute, no
  // earlier.
  const auto now_ms = unix_epoch_millis(std::chrono::system_clock::now());
  const auto target = server.requests().back().target;
  // The 7 skips the length of "?check=" to reach the number.
  const auto sent = std::stoull(target.substr(target.find("?check=") + 7));
  EXPECT_LE(sent, now_ms);
  EXPECT_GT(sent + 60'000, now_ms);
}

TEST(FetchManifest, ErrorStatusesFailWithTheStatusBeforeTheBodyIsRead) {
  struct Case {
    int status;
    std::string error;
  };
  // Status 599 has no reason phrase, so its text stops at the number.
  const Case cases[] = {
      {404, "frontend manifest request failed: HTTP status 404 Not Found"},
      {400, "frontend manifest request failed: HTTP status 400 Bad Request"},
      {500, "frontend manifest request failed: HTTP status 500 Internal Server Error"},
      {503, "frontend manifest request failed: HTTP status 503 Service Unavailable"},
      {599, "frontend manifest request failed: HTTP status 599"},
  };
  TlsServer server;
  for (const auto& c : cases) {
    // A body that would take longer than its bound: refusing at the head does not wait for it.
    server.route(kPath, {.status = c.status, .body = kManifestJson, .stall_before_body = 30s});
    // Each status gets the same 30 s stall before the body; finishing under 5 s shows the error
    // came from the status line without reading the body.
    const auto [result, elapsed] = timed_fetch(server.url(kPath));
    ASSERT_FALSE(result) << c.status;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_LT(elapsed, 5s) << c.status;
  }
}

// Statuses 203 and 399 are not refused at the head: the body is decoded, and the HTML under 399
// fails as a parse error, not as a request failure.
TEST(FetchManifest, OtherStatusesAreReadAsAManifest) {
  TlsServer server;
  server.route(kPath, {.status = 203, .body = kManifestJson});
  const auto manifest = fetch_manifest(server.url(kPath), FakeClock());
  ASSERT_TRUE(manifest) << manifest.error();
  server.route(kPath, {.status = 399, .body = "<html>moved</html>"});
  const auto refused = fetch_manifest(server.url(kPath), FakeClock());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), StartsWith("invalid frontend manifest: parse error"));
}

// The redirect target is a relative path on the same server, and the followed request still
// carries Cache-Control: no-cache.
TEST(FetchManifest, FollowsRedirectsWithinHttpAndHttps) {
  TlsServer server;
  server.route(kPath, Route::redirect("/moved.json"));
  server.route("/moved.json", {.body = kManifestJson});
  const auto manifest = fetch_manifest(server.url(kPath), FakeClock());
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(*manifest, expected_manifest());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/moved.json");
  EXPECT_EQ(requests[1].header("Cache-Control"), "no-cache");
}

TEST(FetchManifest, TransportFailuresAreRequestFailures) {
  TlsServer untrusted({.certificate = TlsServer::Certificate::untrusted_ca});
  TlsServer other_host({.certificate = TlsServer::Certificate::other_host});
  TlsServer redirecting;
  TlsServer plain({.transport = TlsServer::Transport::http});
  TlsServer downgrading;
  plain.route(kPath, {.body = kManifestJson});
  downgrading.route(kPath, Route::redirect(plain.url(kPath)));
  untrusted.route(kPath, {.body = kManifestJson});
  other_host.route(kPath, {.body = kManifestJson});
  redirecting.route(kPath, Route::redirect("file:///etc/passwd"));
  // The server is destroyed when the lambda returns, leaving a URL whose port no longer listens.
  const std::string closed_url = [] {
    TlsServer closed;
    return closed.url(kPath);
  }();
  struct Case {
    std::string name;
    std::string url;
    std::string error_part;
  };
  // The closed port's empty part makes HasSubstr match any text, so only the request-failure
  // prefix is checked for it.
  const Case cases[] = {
      {"untrusted certificate", untrusted.url(kPath), "SSL certificate problem"},
      {"certificate for another host", other_host.url(kPath), "SSL"},
      {"redirect to file:", redirecting.url(kPath),
       "unsupported URL scheme \"file\" in file:///etc/passwd (only http and https)"},
      {"redirect from https to http", downgrading.url(kPath),
       "refused a redirect from https to http: " + plain.url(kPath)},
      {"closed port", closed_url, ""},
      {"not http", "ftp://127.0.0.1/frontend-latest.json", "unsupported URL scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    const auto result = fetch_manifest(c.url, FakeClock());
    ASSERT_FALSE(result) << c.name;
    EXPECT_THAT(result.error(), StartsWith("frontend manifest request failed: ")) << c.name;
    EXPECT_THAT(result.error(), HasSubstr(c.error_part)) << c.name;
  }
  // None of these servers saw a request: the certificate checks fail before any is sent, and the
  // downgrade is refused before the http server is asked.
  EXPECT_TRUE(untrusted.requests().empty());
  EXPECT_TRUE(other_host.requests().empty());
  EXPECT_TRUE(plain.requests().empty());
}

TEST(FetchManifest, BodiesThatCannotBeReadOrDecodedAreInvalidManifests) {
  TlsServer server;
  // One byte past the 1 MiB limit of 1048576 bytes.
  const std::string big(1024 * 1024 + 1, ' ');
  struct Case {
    std::string name;
    Route route;
    std::string error;  // exact, or the start of it when `prefix_only`
    bool prefix_only;
  };
  // The two oversized cases differ in whether the response announces its length; the announced one
  // is refused with that length quoted in the text.
  const std::vector<Case> cases = {
      {"not JSON", {.body = "<html>hello</html>"}, "invalid frontend manifest: parse error", true},
      {"empty body", {.body = ""}, "invalid frontend manifest: parse error", true},
      {"missing key", {.body = R"({"version":"0.126.5-web.1","download_url":"u"})"},
       "invalid frontend manifest: missing key \"sha256\"", false},
      {"schema null", {.body = R"({"schema_version":null,"version":"v","download_url":"u","sha256":"s"})"},
       "invalid frontend manifest: key \"schema_version\": expected an integer from 0 to 4294967295, got null",
       false},
      {"shorter than announced", {.body = "{\"ver", .content_length = 100}, "invalid frontend manifest: ", true},
      {"past 1 MiB, announced", {.body = big},
       "invalid frontend manifest: response body exceeds the limit of 1048576 bytes (1048577 announced)", false},
      {"past 1 MiB, unannounced", {.body = big, .announce_length = false},
       "invalid frontend manifest: response body exceeds the limit of 1048576 bytes", false},
  };
  for (const auto& c : cases) {
    server.route(kPath, c.route);
    const auto result = fetch_manifest(server.url(kPath), FakeClock());
    ASSERT_FALSE(result) << c.name;
    if (c.prefix_only) {
      EXPECT_THAT(result.error(), StartsWith(c.error)) << c.name;
    } else {
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

// The bounds the application fetches with (none of its own passed); each is shown to end a
// fetch with a small one in its place below.
TEST(FetchManifest, TheBoundsAreTenSecondsEach) {
  // total is nullopt: no bound over the whole fetch, only the three per stage.
  EXPECT_EQ(kManifestTimeouts.connect, 10s);
  EXPECT_EQ(kManifestTimeouts.response, 10s);
  EXPECT_EQ(kManifestTimeouts.body, 10s);
  EXPECT_EQ(kManifestTimeouts.total, std::nullopt);
}

// A server that stalls past a bound: the fetch ends by that bound (each its own, so the text
// tells which), not by the server, and not before it.
TEST(FetchManifest, AStalledServerFailsAfterTheResponseOrBodyBound) {
  struct Case {
    const char* name;
    Route route;
    std::string error;
    std::chrono::milliseconds bound;
  };
  const Case cases[] = {
      {"before the head", {.body = kManifestJson, .stall_before_head = 15s},
       "frontend manifest request failed: response timed out after 300 ms", 300ms},
      {"before the body", {.body = kManifestJson, .stall_before_body = 15s},
       "invalid frontend manifest: body read timed out after 400 ms", 400ms},
  };
  for (const auto& c : cases) {
    TlsServer server;
    server.route(kPath, c.route);
    // A copy of the application's bounds with response cut to 300 ms and body to 400 ms; connect
    // stays at 10 s.
    http::Timeouts small = kManifestTimeouts;
    small.response = 300ms;
    small.body = 400ms;
    const auto start = std::chrono::steady_clock::now();
    // The system clock, default third argument and shortened bounds are passed explicitly so the
    // small bounds replace the ten-second ones.
    const auto result = fetch_manifest(server.url(kPath), system_clock(), {}, small);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    // Elapsed at least the bound shows the fetch was not ended early; the 15 s stall is longer
    // than either bound, so the bound ended it.
    EXPECT_GE(elapsed, c.bound) << c.name;
  }
}

}  // namespace
}  // namespace tessaline::frontend_cache
