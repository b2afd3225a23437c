/*
 * Drives the HTTP Client against a local TlsServer whose routes are set per path and which records
 * every request and connection it sees. The tests cover status, headers and body, per-phase time
 * bounds, the body cap, streaming through the on_head and on_chunk handlers, cancellation through
 * a stop token, redirect and scheme rules, request checks and certificate checks. The shared
 * helpers build clients, time a single get and make patterned bodies. Each case builds its own
 * client, and most build their own server, so stalls and routes from one case do not leak into the
 * next.
 */
#include "support/http_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <stop_token>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"
#include "tls_server.h"

namespace tessaline::http {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::TlsServer;
using testing::Route;
using ::testing::HasSubstr;

// A rejected option set records a non-fatal failure and falls back to a default client so the test
// can go on. The fallback dereferences Client::create() directly, so it relies on the default
// options being accepted.
Client make_client(ClientOptions options = {}) {
  auto client = Client::create(std::move(options));
  if (!client) ADD_FAILURE() << "Client::create: " << client.error();
  return client ? *client : *Client::create();
}

// Pairs a get result with the wall time it took on the steady clock.
struct Timed {
  Result<Response> result;
  milliseconds elapsed;
};

// Only the get call is timed. A client passed in as an argument is built before timing starts, so
// its creation is not counted.
Timed timed_get(const Client& client, const Request& request) {
  const auto start = std::chrono::steady_clock::now();
  auto result = client.get(request);
  return {std::move(result), std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start)};
}

// Bodies of distinct bytes, so that a piece out of place shows.
std::string pattern(std::size_t size) {
  // Byte i is 'a' + i % 26, so the pattern repeats every 26 bytes. For example, byte 27 is 'b'.
  // Any shift that is not a multiple of 26 changes the text.
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

// ---- Basic exchange ---------------------------------------------------------------------

TEST(HttpClient, PlainHttpFetchGivesStatusHeadersAndBody) {
  // Plain http must be asked for. The servers built without options serve https, as the redirect
  // tests show.
  TlsServer server({.transport = TlsServer::Transport::http});
  server.route("/hello", {.headers = {{"X-Thing", "one"}}, .body = "hello"});
  auto response = make_client().get({.url = server.url("/hello")});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->head.status, 200);
  EXPECT_EQ(testing::text(response->body), "hello");
  // received counts body bytes: five for "hello".
  EXPECT_EQ(response->received, 5u);
  EXPECT_EQ(response->head.content_length, 5u);
  // Header lookup ignores case: "x-THING" finds "X-Thing".
  EXPECT_EQ(response->head.header("x-THING"), "one");
  EXPECT_EQ(response->head.header("X-Missing"), std::nullopt);
  EXPECT_EQ(response->head.url, server.url("/hello"));
}

TEST(HttpClient, ErrorStatusesAreResponsesWithTheirStatus) {
  TlsServer server;
  // Re-routing "/s" replaces the earlier route. Non-2xx statuses still come back as successful
  // Results carrying that status.
  for (int status : {200, 204, 404, 500, 503}) {
    server.route("/s", {.status = status, .body = status == 204 ? "" : "x"});
    auto response = make_client().get({.url = server.url("/s")});
    ASSERT_TRUE(response) << status << ": " << response.error();
    EXPECT_EQ(response->head.status, status);
  }
}

// The query string must reach the server verbatim as part of the target.
TEST(HttpClient, SendsGetWithTheRequestHeadersAndQuery) {
  TlsServer server;
  server.route("/manifest.json", {.body = "{}"});
  const auto client = make_client({.user_agent = "tessaline-test"});
  auto response = client.get({.url = server.url("/manifest.json?check=1700000000000"),
                              .headers = {{"Cache-Control", "no-cache"}}});
  ASSERT_TRUE(response) << response.error();
  const auto requests = server.requests();
  // Exactly one recorded request shows that nothing was retried or sent twice.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/manifest.json?check=1700000000000");
  EXPECT_EQ(requests[0].header("Cache-Control"), "no-cache");
  EXPECT_EQ(requests[0].header("User-Agent"), "tessaline-test");
}

TEST(HttpClient, ReasonPhrases) {
  const std::pair<int, std::string_view> cases[] = {
      {200, "OK"},           {404, "Not Found"}, {500, "Internal Server Error"}, {308, "Permanent Redirect"},
      {429, "Too Many Requests"}, {299, ""},   {0, ""},                         {-404, ""},
      {999, ""},
  };
  // reason_phrase gives an empty phrase for any code it does not know. That includes 299 inside a
  // known class, zero, negatives and 999.
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

// ---- Time-outs: deadlines, not idle limits --------------------------------------------------

struct TimeoutCase {
  const char* name;
  TlsServer::Options server;
  Route route;
  Timeouts timeouts;
  const char* error;  // empty: must succeed
  // The earliest time the failure may come. The test also requires it within one second after
  // this.
  milliseconds bound;
};

TEST(HttpClient, EachTimeoutFailsWithinASecondOfItsBound) {
  const std::string slow_body = pattern(100);  // 10 s at one byte per 100 ms
  // Each case stalls one phase for 5 s, longer than that phase's 1 s bound, while the 10 s total
  // stays out of reach, so only the phase bound can fire. The last case sets only the total. Its
  // drip would take 10 s, so the 1500 ms total must end it, although every byte arrives within 100
  // ms: the bounds are deadlines, not idle limits.
  const TimeoutCase cases[] = {
      {"TLS handshake never starts", {.stall_after_accept = 5s}, {.body = "x"},
       {.connect = 1s, .total = 10s}, "connect timed out after 1000 ms", 1s},
      {"no response head", {}, {.body = "x", .stall_before_head = 5s},
       {.connect = 1s, .response = 1s, .total = 10s}, "response timed out after 1000 ms", 1s},
      {"head, then nothing", {}, {.body = "x", .stall_before_body = 5s},
       {.response = 1s, .body = 1s, .total = 10s}, "body read timed out after 1000 ms", 1s},
      {"dripping body, body bound", {}, Route::drip(slow_body, 100ms),
       {.response = 1s, .body = 1s, .total = 10s}, "body read timed out after 1000 ms", 1s},
      {"dripping body, total bound only", {}, Route::drip(slow_body, 100ms),
       {.total = 1500ms}, "request timed out after 1500 ms", 1500ms},
  };
  // A fresh server per case, because each case needs its own stall options.
  for (const auto& c : cases) {
    TlsServer server(c.server);
    server.route("/t", c.route);
    std::size_t seen = 0;
    const auto [result, elapsed] = timed_get(make_client({.timeouts = c.timeouts}),
                                             {.url = server.url("/t"), .on_chunk = [&](auto&, auto data) {
                                                seen += data.size();
                                                return Result<void>{};
                                              }});
    ASSERT_FALSE(result) << c.name << ": succeeded after " << elapsed.count() << " ms";
    EXPECT_EQ(result.error(), c.error) << c.name;
    // Not before its bound and not more than a second after it.
    EXPECT_GE(elapsed, c.bound) << c.name;
    EXPECT_LT(elapsed, c.bound + 1s) << c.name;
    EXPECT_LT(seen, slow_body.size()) << c.name;
  }
}

TEST(HttpClient, EachPhaseHasItsOwnBound) {
  // Every phase stays under its 1 s bound while the request as a whole takes longer than that:
  // bounds counted from the start of the request instead of their own phase would fail here.
  const TimeoutCase cases[] = {
      {"slow handshake, then slow head", {.stall_after_accept = 600ms}, {.body = "x", .stall_before_head = 600ms},
       {.connect = 1s, .response = 1s, .body = 1s}, "", 1200ms},
      {"slow head, then slow body", {}, {.body = "abcdefgh", .stall_before_head = 600ms, .piece_size = 1,
                                         .piece_pause = 90ms},
       {.connect = 1s, .response = 1s, .body = 1s}, "", 1200ms},
  };
  for (const auto& c : cases) {
    TlsServer server(c.server);
    server.route("/t", c.route);
    const auto [result, elapsed] = timed_get(make_client({.timeouts = c.timeouts}), {.url = server.url("/t")});
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(testing::text(result->body), c.route.body) << c.name;
    // Reaching the bound while still succeeding shows that each phase is measured from its own
    // start.
    EXPECT_GE(elapsed, c.bound) << c.name;
  }
}

// ---- Body cap -------------------------------------------------------------------------------

struct CapCase {
  const char* name;
  std::size_t body_size;
  bool announce_length;
  std::uint64_t cap;
  BodyLimit mode;
  const char* error;  // empty: must succeed
  // Bytes expected both in the body and in what the handler saw. It is zero when the announced
  // length is refused before any body is read.
  std::size_t kept;
};

// The 45,000 cap lands in the middle of the fifth 10,000-byte write, which covers bytes 40,000 to
// 50,000, so the client must split that piece to stop exactly at the cap. An announced length over
// the cap fails up front with the announced size in the text. A body exactly at the cap is not
// over it and succeeds.
TEST(HttpClient, BodyCapIsEnforcedWhileReading) {
  // The cap falls inside one of the server's 10,000-byte writes.
  const CapCase cases[] = {
      {"unannounced body over the cap", 200'000, false, 45'000, BodyLimit::fail,
       "response body exceeds the limit of 45000 bytes", 45'000},
      {"announced length over the cap", 200'000, true, 45'000, BodyLimit::fail,
       "response body exceeds the limit of 45000 bytes (200000 announced)", 0},
      {"truncated at the cap", 200'000, true, 45'000, BodyLimit::truncate, "", 45'000},
      {"unannounced body truncated at the cap", 200'000, false, 45'000, BodyLimit::truncate, "", 45'000},
      {"body exactly at the cap", 45'000, true, 45'000, BodyLimit::fail, "", 45'000},
  };
  const std::string body = pattern(200'000);
  for (const auto& c : cases) {
    TlsServer server;
    // With announce_length false the server sends no length, so the client can only find the
    // overrun while reading.
    server.route("/big", {.body = body.substr(0, c.body_size), .announce_length = c.announce_length,
                          .piece_size = 10'000, .piece_pause = 5ms});
    std::string seen;
    const Request request{.url = server.url("/big"),
                          .max_body_bytes = c.cap,
                          .on_body_limit = c.mode,
                          .on_chunk = [&](auto&, auto data) {
                            seen.append(data.begin(), data.end());
                            return Result<void>{};
                          }};
    auto response = make_client().get(request);
    // An empty error string marks a case that must succeed.
    if (*c.error != '\0') {
      ASSERT_FALSE(response) << c.name;
      EXPECT_EQ(response.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(response) << c.name << ": " << response.error();
      EXPECT_EQ(response->body.size(), c.kept) << c.name;
      EXPECT_EQ(testing::text(response->body), body.substr(0, c.kept)) << c.name;
      // truncated is set only when the body was larger than the cap, so 45,000 at a 45,000 cap
      // gives false.
      EXPECT_EQ(response->truncated, c.body_size > c.cap) << c.name;
    }
    // The handler saw the body's first bytes and never a byte past the cap.
    EXPECT_EQ(seen, body.substr(0, c.kept)) << c.name;
  }
}

// ---- Streaming ------------------------------------------------------------------------------

TEST(HttpClient, ReportsEachPieceOfTheBodyAsItArrives) {
  TlsServer server;
  const std::string body = pattern(5000);
  // Five 1000-byte pieces with 100 ms pauses. The pauses make them arrive separately, so the
  // handler runs at least five times.
  server.route("/file", {.body = body, .piece_size = 1000, .piece_pause = 100ms});
  std::vector<std::size_t> pieces;
  std::string streamed;
  const ChunkHandler record = [&](const ResponseHead& head, std::span<const std::uint8_t> data) {
    // Every chunk call gets the head, already carrying the announced length.
    EXPECT_EQ(head.content_length, 5000u);
    pieces.push_back(data.size());
    streamed.append(data.begin(), data.end());
    return Result<void>{};
  };
  // With keep_body false the body is only streamed, not stored. received still counts all 5000
  // bytes.
  auto response = make_client().get({.url = server.url("/file"), .keep_body = false, .on_chunk = record});
  ASSERT_TRUE(response) << response.error();
  EXPECT_GE(pieces.size(), 5u);
  EXPECT_EQ(streamed, body);
  EXPECT_TRUE(response->body.empty());
  EXPECT_EQ(response->received, 5000u);
}

TEST(HttpClient, HandlerErrorsEndTheRequestWithTheirText) {
  TlsServer server;
  server.route("/missing", {.status = 404, .body = "not here"});
  server.route("/file", {.body = pattern(3000), .piece_size = 1000, .piece_pause = 20ms});
  const auto client = make_client();
  int chunks = 0;
  const ChunkHandler count = [&](auto&, auto) {
    ++chunks;
    return Result<void>{};
  };

  // An on_head error ends the request before any body is read and comes back as the request's
  // error text.
  auto refused = client.get({.url = server.url("/missing"), .on_head = [](const ResponseHead& head) -> Result<void> {
                               if (head.status / 100 == 2) return {};
                               return Err("HTTP " + std::to_string(head.status) + " " +
                                          std::string(reason_phrase(head.status)));
                             },
                             .on_chunk = count});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "HTTP 404 Not Found");
  EXPECT_EQ(chunks, 0) << "the refused response's body was read";

  // A chunk handler's error ends the request on the first piece, and its text is returned
  // unchanged.
  auto stopped = client.get({.url = server.url("/file"), .on_chunk = [&](auto&, auto) -> Result<void> {
                               ++chunks;
                               return Err("No space left on device (os error 28)");
                             }});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "No space left on device (os error 28)");
  EXPECT_EQ(chunks, 1);
}

TEST(HttpClient, TrailersAfterAChunkedBodyAreNotASecondHead) {
  TlsServer server;
  // The raw chunked encoding carries a trailer line after the last zero-size chunk, and no length
  // is announced. The client must decode it to "hello world", call on_head once and keep the
  // trailer out of the head.
  server.route("/chunked", {.headers = {{"Transfer-Encoding", "chunked"}},
                            .body = "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Checksum: abc\r\n\r\n",
                            .announce_length = false});
  int heads = 0;
  auto response = make_client().get({.url = server.url("/chunked"), .on_head = [&](const ResponseHead&) {
                                       ++heads;
                                       return Result<void>{};
                                     }});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(testing::text(response->body), "hello world");
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(response->head.header("X-Checksum"), std::nullopt) << "a trailer is not part of the head";
}

TEST(HttpClient, BodyShorterThanItsContentLengthFails) {
  TlsServer server;
  // The announced length of 1000 exceeds the 9 bytes sent, so the early end of the connection must
  // count as a failure. Only a non-empty error is required.
  server.route("/short", {.body = "only this", .content_length = 1000});
  auto response = make_client().get({.url = server.url("/short")});
  ASSERT_FALSE(response) << "a truncated body was taken as complete";
  EXPECT_FALSE(response.error().empty());
}

// ---- Cancellation ---------------------------------------------------------------------------

// A stop requested on another thread while the request waits on a silent server ends it at
// once, in every phase: the wait is woken, not left to its next round (up to a second).
TEST(HttpClient, AStopFromAnotherThreadEndsTheRequestAtOnce) {
  struct Case {
    const char* name;
    TlsServer::Options server;
    Route route;
    bool after_first_piece;  // stop once a piece of the body arrived, else once the request started
  };
  // Every stall lasts 10 s, so only the stop can end these requests in time. The third case stops
  // after the first one-byte piece, while waiting 10 s for the second.
  const Case cases[] = {
      {"during the TLS handshake", {.stall_after_accept = 10s}, {.body = "x"}, false},
      {"waiting for the head", {}, {.body = "x", .stall_before_head = 10s}, false},
      {"between two pieces of the body", {}, {.body = "ab", .piece_size = 1, .piece_pause = 10s}, true},
  };
  for (const auto& c : cases) {
    TlsServer server(c.server);
    server.route("/t", c.route);
    std::stop_source source;
    std::promise<void> first_piece;
    // The promise may be set only once, and a second set_value would throw, so this flag keeps
    // later chunks from setting it again.
    std::atomic<bool> signalled{false};
    std::chrono::steady_clock::time_point stopped_at;
    // Waits for the first piece when the case needs it, sleeps 300 ms, records the time and then
    // requests the stop. join makes stopped_at visible to this thread.
    std::thread stopper([&] {
      if (c.after_first_piece) first_piece.get_future().wait();
      // Long enough for get() to be inside its wait for the network.
      std::this_thread::sleep_for(300ms);
      stopped_at = std::chrono::steady_clock::now();
      source.request_stop();
    });
    std::string seen;
    auto result = make_client().get({.url = server.url("/t"),
                                     .on_chunk = [&](auto&, auto data) {
                                       seen.append(data.begin(), data.end());
                                       if (!signalled.exchange(true)) first_piece.set_value();
                                       return Result<void>{};
                                     },
                                     .stop = source.get_token()});
    // Taken before join, so that joining does not add to the measured gap.
    const auto ended_at = std::chrono::steady_clock::now();
    stopper.join();
    ASSERT_FALSE(result) << c.name << ": the request outlived its stop";
    EXPECT_EQ(result.error(), std::string(kCancelled)) << c.name;
    EXPECT_EQ(result.error(), "cancelled") << c.name;
    // A gap of at least 500 ms between stop and return would mean the wait ran to its own timeout
    // instead of being woken.
    EXPECT_LT(ended_at - stopped_at, 500ms) << c.name << ": ended on its own schedule, not on the stop";
    // Only "a" can arrive before the 10 s pause, and nothing arrives when the stop comes earlier.
    EXPECT_EQ(seen, c.after_first_piece ? "a" : "") << c.name;
  }
}

TEST(HttpClient, AStopEndsTheBodyAtThePieceAfterIt) {
  TlsServer server({.transport = TlsServer::Transport::http});
  // Two million bytes with no pacing over plain http, so more pieces are always ready. The handler
  // requests the stop on its first call.
  server.route("/big", {.body = pattern(2'000'000)});
  std::stop_source source;
  int pieces = 0;
  auto result = make_client().get({.url = server.url("/big"),
                                   .keep_body = false,
                                   .on_chunk = [&](auto&, auto) {
                                     ++pieces;
                                     source.request_stop();
                                     return Result<void>{};
                                   },
                                   .stop = source.get_token()});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled");
  // The token is checked before the next piece is handed over, so exactly one piece is seen.
  EXPECT_EQ(pieces, 1) << "pieces kept coming after the stop";
}

TEST(HttpClient, AStopBeforeTheRequestContactsNobodyAndAStopAfterItChangesNothing) {
  TlsServer server;
  server.route("/", {.body = "whole"});
  std::stop_source stopped;
  // Stopped before get: the request is refused without any connection.
  stopped.request_stop();
  auto refused = make_client().get({.url = server.url("/"), .stop = stopped.get_token()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cancelled");
  EXPECT_EQ(server.connections(), 0u);

  std::stop_source later;
  auto whole = make_client().get({.url = server.url("/"), .stop = later.get_token()});
  // A stop after get has returned leaves the finished result untouched.
  later.request_stop();
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(testing::text(whole->body), "whole");
}

// ---- Redirects ------------------------------------------------------------------------------

TEST(HttpClient, FollowsRedirectsOnHttps) {
  TlsServer server;
  server.route("/final", {.body = "arrived"});
  // Both relative and absolute Locations, for each of the redirect statuses. The first case relies
  // on Route::redirect's default status.
  const std::pair<std::string, Route> cases[] = {
      {"relative 302", Route::redirect("/final")},
      {"absolute 301", Route::redirect(server.url("/final"), 301)},
      {"303", Route::redirect("/final", 303)},
      {"307", Route::redirect("/final", 307)},
      {"308", Route::redirect("/final", 308)},
  };
  for (const auto& [name, route] : cases) {
    server.route("/start", route);
    auto response = make_client().get({.url = server.url("/start"), .headers = {{"Cache-Control", "no-cache"}}});
    ASSERT_TRUE(response) << name << ": " << response.error();
    EXPECT_EQ(response->head.status, 200) << name;
    EXPECT_EQ(testing::text(response->body), "arrived") << name;
    // head.url reports where the chain ended, not the start.
    EXPECT_THAT(response->head.url, HasSubstr("/final")) << name;
  }
  // Headers go out on every hop.
  const auto requests = server.requests();
  // Two requests per case, /start and /final. The caller's headers go out on both.
  EXPECT_EQ(requests.size(), 2 * std::size(cases));
  for (const auto& request : requests) EXPECT_EQ(request.header("Cache-Control"), "no-cache") << request.target;
}

// The scheme of the first URL decides: a request that starts on https never reaches a plain
// http server, however many hops it takes to get there; one that starts on http may go on to
// either, and comes back to http after a visit to https.
TEST(HttpClient, ARequestThatStartsOnHttpsStaysOnHttps) {
  TlsServer secure;
  TlsServer plain({.transport = TlsServer::Transport::http});
  // Maps 's' to the https server and 'p' to the plain one.
  const auto on = [&](char server) -> TlsServer& { return server == 's' ? secure : plain; };
  struct Case {
    // The servers of the hops in order, 's' for https and 'p' for plain http; the last one answers.
    std::string hops;
    // Spells the scheme of the Location in upper case, which names the same scheme.
    bool upper_case_scheme = false;
    // Whether the chain must be followed to the end, or refused at its plain hop.
    bool followed;
  };
  // A chain that starts on https fails on any plain hop, even after two https hops ("ssp"). A
  // chain that starts on http may pass through https and come back ("psp"). The upper-case cases
  // show that the scheme is compared without regard to case.
  const Case cases[] = {
      {"ss", false, true},   {"sp", false, false}, {"sp", true, false}, {"ssp", false, false},
      {"pp", false, true},   {"ps", false, true},  {"psp", false, true}, {"psp", true, true},
  };
  // Gives every case fresh paths on the two shared servers. Because the servers are shared,
  // request counts are taken as differences.
  int route = 0;
  for (const auto& c : cases) {
    const std::string name = c.hops + (c.upper_case_scheme ? " (upper case)" : "");
    const auto before_secure = secure.requests().size();
    const auto before_plain = plain.requests().size();
    // Hop i answers at /<route>-<i> with a redirect to hop i+1; the last one with the body.
    const std::string prefix = "/" + std::to_string(++route) + "-";
    for (std::size_t i = 0; i < c.hops.size(); ++i) {
      const std::string path = prefix + std::to_string(i);
      if (i + 1 == c.hops.size()) {
        on(c.hops[i]).route(path, {.body = "arrived"});
        continue;
      }
      std::string next = on(c.hops[i + 1]).url(prefix + std::to_string(i + 1));
      // Upper-cases the first five characters: "http:" becomes "HTTP:" and "https" becomes
      // "HTTPS".
      if (c.upper_case_scheme) std::transform(next.begin(), next.begin() + 5, next.begin(), ::toupper);
      on(c.hops[i]).route(path, Route::redirect(next));
    }
    int chunks = 0;
    auto response = make_client().get({.url = on(c.hops[0]).url(prefix + "0"), .on_chunk = [&](auto&, auto) {
                                         ++chunks;
                                         return Result<void>{};
                                       }});
    const std::size_t plain_reached = plain.requests().size() - before_plain;
    const std::size_t secure_reached = secure.requests().size() - before_secure;
    if (c.followed) {
      ASSERT_TRUE(response) << name << ": " << response.error();
      EXPECT_EQ(testing::text(response->body), "arrived") << name;
      EXPECT_EQ(plain_reached + secure_reached, c.hops.size()) << name;
      continue;
    }
    ASSERT_FALSE(response) << name;
    // In every refused case the plain hop is the last one. The expected text holds its lower-case
    // URL even when the Location was upper case.
    const std::string refused = plain.url(prefix + std::to_string(c.hops.size() - 1));
    EXPECT_EQ(response.error(), "refused a redirect from https to http: " + refused) << name;
    EXPECT_EQ(plain_reached, 0u) << name << ": the plain http server was contacted";
    // Every https hop was requested, and the plain one never.
    EXPECT_EQ(secure_reached, c.hops.size() - 1) << name;
    EXPECT_EQ(chunks, 0) << name;
  }
}

TEST(HttpClient, RefusesRedirectsToOtherSchemes) {
  // The scheme is reported in lower case even when the Location spells it in upper case.
  const std::pair<const char*, const char*> cases[] = {
      {"file:///etc/passwd", "\"file\""},
      {"FILE:///etc/passwd", "\"file\""},
      {"ftp://127.0.0.1:21/pub/x", "\"ftp\""},
      {"gopher://127.0.0.1/", "\"gopher\""},
      {"tessaline-app://localhost/", "\"tessaline-app\""},
  };
  TlsServer server;
  for (const auto& [location, scheme] : cases) {
    server.route("/start", Route::redirect(location));
    int chunks = 0;
    auto response = make_client().get({.url = server.url("/start"), .on_chunk = [&](auto&, auto) {
                                         ++chunks;
                                         return Result<void>{};
                                       }});
    ASSERT_FALSE(response) << location;
    EXPECT_THAT(response.error(), HasSubstr("unsupported URL scheme " + std::string(scheme))) << location;
    EXPECT_EQ(chunks, 0) << location;
  }
  // One request per case for /start. No redirect target is ever fetched.
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST(HttpClient, RedirectLimit) {
  TlsServer server;
  server.route("/loop", Route::redirect("/loop"));
  // The start request plus three followed redirects makes four requests, and the fourth redirect
  // is then refused.
  auto looping = make_client({.max_redirects = 3}).get({.url = server.url("/loop")});
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error(), "too many redirects (more than 3)");
  EXPECT_EQ(server.requests().size(), 4u);

  // A limit of zero is accepted and turns following off: the redirect comes back as an ordinary
  // 302 response with its Location.
  auto unfollowed = make_client({.max_redirects = 0}).get({.url = server.url("/loop")});
  ASSERT_TRUE(unfollowed) << unfollowed.error();
  EXPECT_EQ(unfollowed->head.status, 302);
  EXPECT_EQ(unfollowed->head.header("Location"), "/loop");
}

// ---- Refusals before any exchange -------------------------------------------------------------

TEST(HttpClient, RefusesBadRequestsWithoutContactingTheServer) {
  TlsServer server;
  server.route("/", {.body = "x"});
  const struct {
    Request request;
    const char* error;
  } cases[] = {
      {{.url = "ftp://127.0.0.1/x"}, "unsupported URL scheme \"ftp\" in ftp://127.0.0.1/x (only http and https)"},
      {{.url = "file:///etc/passwd"}, "unsupported URL scheme \"file\""},
      {{.url = "no scheme at all"}, "invalid URL no scheme at all"},
      {{.url = server.url("/"), .headers = {{"X-Injected", "a\r\nHost: elsewhere"}}}, "invalid request header"},
      {{.url = server.url("/"), .headers = {{"Bad Name", "a"}}}, "invalid request header"},
  };
  for (const auto& c : cases) {
    auto response = make_client().get(c.request);
    ASSERT_FALSE(response) << c.request.url;
    EXPECT_THAT(response.error(), HasSubstr(c.error)) << c.request.url;
  }
  // Not one connection across all the cases.
  EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpClient, RefusesOptionsOutOfRange) {
  // Negative durations and a negative redirect count are rejected when the client is created.
  const std::pair<const char*, ClientOptions> cases[] = {
      {"negative connect", {.timeouts = {.connect = -1ms}}},
      {"negative total", {.timeouts = {.total = -5s}}},
      {"negative redirects", {.max_redirects = -1}},
  };
  for (const auto& [name, options] : cases) EXPECT_FALSE(Client::create(options)) << name;
}

// ---- Certificates -----------------------------------------------------------------------------

TEST(HttpClient, RefusesCertificatesItCannotVerify) {
  const std::pair<const char*, TlsServer::Certificate> cases[] = {
      {"signed by an unknown authority", TlsServer::Certificate::untrusted_ca},
      {"issued for another host", TlsServer::Certificate::other_host},
  };
  for (const auto& [name, certificate] : cases) {
    TlsServer server({.certificate = certificate});
    server.route("/", {.body = "secret"});
    // The 5 s total bounds each failing attempt.
    auto response = make_client({.timeouts = {.total = 5s}}).get({.url = server.url("/")});
    ASSERT_FALSE(response) << name << ": fetched over an unverified connection";
    EXPECT_THAT(response.error(), HasSubstr("SSL")) << name;
    // One connection shows that the handshake reached the server. No recorded request shows that
    // verification failed before anything was sent.
    EXPECT_EQ(server.connections(), 1u) << name;
    EXPECT_TRUE(server.requests().empty()) << name << ": a request went out before verification";
  }
}

}  // namespace
}  // namespace tessaline::http
