// HTTP GET over libcurl: the one way the application talks to servers (origin probes, the
// release manifest, bundle archives, daemon executables).
//
// What every request gets, with no way to turn it off: http and https only, on the first URL
// and on every redirect; a request that starts on https follows redirects only to https (one
// that starts on http may go on to either); server certificates and host names checked against the system's
// trust store; redirects followed by this code (not by libcurl), so each hop's URL is checked
// before it is contacted and each hop has its own connect and response bounds.
//
// Time-outs are deadlines on a monotonic clock, not idle time-outs: a server that sends one
// byte a second still fails on time. Each is optional (absent = no bound of that kind):
//   connect   per hop: name resolution, TCP and TLS handshakes, until the request can be sent
//   response  per hop: from the request being sent until the response head is complete
//   body      from the end of the final response's head until its last byte
//   total     the whole request, every hop included, from the call of get() to its return
// Without a connect bound, libcurl's own limit for connecting (300 s) still applies.
//
// Cancellation: a request carries a stop token. A stop requested from any thread ends the
// transfer at once (the wait for the network is woken, not left to run out), wherever it is:
// connecting, waiting for the head, reading the body, or between redirects; get() then
// answers kCancelled. A request whose body had all arrived before the stop still succeeds.
//
// Threads: every function may be called from any thread; a Client is an immutable value that
// many threads may use at once. get() blocks its thread until the request is done (never call
// it on the UI thread) and runs the request's callbacks on that same thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/bytes.h"
#include "support/result.h"

namespace tessaline::http {

// Loads libcurl (opened at run time rather than linked; libcurl.so.4 on Linux) and sets it up
// for the process (curl_global_init) on its first call; returns that call's outcome on every
// later one: "cannot initialise libcurl: ..." when the library is missing or unusable. Thread-safe:
// the libcurl this builds against is (CURL_VERSION_THREADSAFE), and this is its only caller.
// Client::create() calls it and waits for the first call to finish; a caller that wants the
// cost paid ahead of its first request may call it earlier, on a worker.
Result<void> initialize();

// The error text of a request whose stop was requested, exactly.
inline constexpr std::string_view kCancelled = "cancelled";

// The standard reason phrase of an HTTP status code: reason_phrase(404) == "Not Found".
// Empty for a code that has no registered phrase.
std::string_view reason_phrase(int status);

struct Header {
  std::string name;
  std::string value;
};

struct Timeouts {
  std::optional<std::chrono::milliseconds> connect;
  std::optional<std::chrono::milliseconds> response;
  std::optional<std::chrono::milliseconds> body;
  std::optional<std::chrono::milliseconds> total;
};

struct ClientOptions {
  Timeouts timeouts;
  // Redirects (301, 302, 303, 307, 308 with a Location) are followed up to this many hops;
  // 0 hands the redirect response back like any other.
  int max_redirects = 10;
  // Sent as User-Agent when not empty.
  std::string user_agent;
};

// The final response's status line and headers.
struct ResponseHead {
  int status = 0;
  // In the order received; names as the server spelled them.
  std::vector<Header> headers;
  // The Content-Length the server announced, if any (absent when it was missing or unreadable).
  std::optional<std::uint64_t> content_length;
  // The URL that answered, after redirects.
  std::string url;

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Called once with the final response's head, before any of its body is read. An error
// ends the request at once, without reading the body, and get() returns that text unchanged.
using HeadHandler = std::function<Result<void>(const ResponseHead& head)>;
// Called for every piece of the final response's body as it arrives (never for the bodies of
// followed redirects). An error ends the request and get() returns that text unchanged.
using ChunkHandler = std::function<Result<void>(const ResponseHead& head, std::span<const std::uint8_t> data)>;

// What happens when the body grows past Request::max_body_bytes.
enum class BodyLimit {
  fail,      // the request fails with "response body exceeds the limit of N bytes"
  truncate,  // the first N bytes are the body; Response::truncated is set; no error
};

struct Request {
  std::string url;
  // Sent with every hop, after the client's own headers.
  std::vector<Header> headers;
  // The body is never read past this many bytes: the transfer stops at the piece that would
  // cross it, and the handlers see only the bytes within it. With BodyLimit::fail, an
  // announced Content-Length above the limit fails the request before the body is read.
  std::optional<std::uint64_t> max_body_bytes;
  BodyLimit on_body_limit = BodyLimit::fail;
  // False leaves Response::body empty: for a body that on_chunk streams somewhere else.
  bool keep_body = true;
  HeadHandler on_head;
  ChunkHandler on_chunk;
  // Ends the request with kCancelled once a stop is requested. The default token never stops.
  std::stop_token stop;
};

struct Response {
  ResponseHead head;
  Bytes body;                  // empty unless Request::keep_body
  std::uint64_t received = 0;  // body bytes handed to the handlers and kept
  bool truncated = false;      // cut at max_body_bytes under BodyLimit::truncate
};

class Client {
 public:
  // A client with these options. Fails when libcurl cannot be set up ("cannot initialise
  // libcurl: ...") or an option is out of range (a negative time-out or redirect limit).
  static Result<Client> create(ClientOptions options = {});

  // Sends a GET and reads the response. Any status, 4xx and 5xx included, is a response, not an
  // error; a HeadHandler is the place to refuse one before its body is read.
  //
  // Errors (texts as given, N in milliseconds or bytes):
  //   "invalid URL <url>: <reason>"                                         first URL or a Location
  //   "unsupported URL scheme \"<scheme>\" in <url> (only http and https)"   first URL or a Location
  //   "refused a redirect from https to http: <url>"   a Location to http on a request that
  //                                                     started on https; <url> is made absolute
  //   "invalid request header \"<name>\""   empty name, or ':', blank or line break in it;
  //                                          line break in the value
  //   "too many redirects (more than <max_redirects>)"
  //   "connect timed out after N ms", "response timed out after N ms",
  //   "body read timed out after N ms", "request timed out after N ms"
  //   "response body exceeds the limit of N bytes", with " (M announced)" when the
  //   Content-Length already said so
  //   "cancelled" (kCancelled)              Request::stop was requested before the body ended
  //   a handler's own error text, unchanged; a handler that throws: "reading the response
  //   head failed: <what>" or "reading the response body failed: <what>"
  //   libcurl's description of any other failure (refused connection, certificate problem,
  //   a body shorter than its Content-Length, ...), e.g. "SSL certificate problem: ..."
  Result<Response> get(const Request& request) const;

  const ClientOptions& options() const { return options_; }

 private:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  ClientOptions options_;
};

}  // namespace tessaline::http
