// A scriptable HTTP/1.1 server on 127.0.0.1 for tests of code that fetches over the network:
// real TLS with the test certificates of test_pki.h (or plain HTTP), per-path answers that can
// stall, drip, lie about their length or redirect anywhere, and a record of every request.
//
//   TlsServer server;                                   // https, trusted certificate
//   server.route("/manifest.json", {.body = R"({"schema_version":1})"});
//   server.route("/slow", {.stall_before_head = 5s});
//   ... client.get({.url = server.url("/manifest.json?check=1")}) ...
//   EXPECT_EQ(server.requests().at(0).header("Cache-Control"), "no-cache");
//
// Constructing an https server makes every HTTP client of the process trust the test
// authority (trust_test_ca()), so a test binary that uses it links the test-only trust library.
// The server ignores SIGPIPE for the whole process: a client that hangs up mid-answer must
// not kill the test binary.
//
// Threads: one accepting thread and one thread per connection, all joined by the destructor,
// which returns promptly even while answers are stalled or dripping (every wait also watches a
// stop signal). Each read or write gives up after 10 seconds. One request per connection
// ("Connection: close"). route() and requests() may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_client.h"

namespace tessaline::testing {

using std::chrono::milliseconds;

// The answer to requests for one path (the query is ignored when matching).
struct Route {
  int status = 200;
  // Sent after the status line, before Content-Length and "Connection: close".
  std::vector<http::Header> headers;
  std::string body;
  // The Content-Length sent: the body's size unless set; a different number makes a body
  // that is too short (the connection then closes) or too long.
  std::optional<std::uint64_t> content_length;
  // False sends no Content-Length: the body ends when the connection closes.
  bool announce_length = true;
  milliseconds stall_before_head{0};
  milliseconds stall_before_body{0};
  // The body goes out in pieces of this many bytes with a pause after each but the last;
  // 0 sends it in one write.
  std::size_t piece_size = 0;
  milliseconds piece_pause{0};

  // A redirect (302 unless told otherwise) to any text, e.g. "file:///etc/passwd".
  static Route redirect(std::string location, int status = 302);
  // `body` one byte per `interval`.
  static Route drip(std::string body, milliseconds interval);
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<http::Header> headers;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Makes every HTTP client of this process trust the test authority of test_pki(). Idempotent.
void trust_test_ca();

class TlsServer {
 public:
  enum class Transport { https, http };
  enum class Certificate {
    trusted,       // 127.0.0.1 and localhost, signed by the trusted test authority
    untrusted_ca,  // the same names, signed by an authority nobody trusts
    other_host,    // signed by the trusted authority, but for other.invalid only
  };
  struct Options {
    Transport transport = Transport::https;
    Certificate certificate = Certificate::trusted;
    // Wait this long after accepting a connection before the TLS handshake (or, over http,
    // before reading the request): the client is then still connecting.
    milliseconds stall_after_accept{0};
  };

  // Listens on an ephemeral port of 127.0.0.1. Throws std::runtime_error if it cannot.
  explicit TlsServer(Options options);
  TlsServer() : TlsServer(Options{}) {}
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // Sets (or replaces) the answer for `path`. A path without a route gets 404.
  void route(std::string path, Route route);
  // Answers requests for `path` with what `answer` makes of each (called on the connection's
  // thread, without the server's lock): for answers that depend on the request's headers.
  // Replaces a route of that path, and is replaced by a later one.
  using Responder = std::function<Route(const RecordedRequest& request)>;
  void respond(std::string path, Responder answer);

  // "https://127.0.0.1:<port>" (or http) followed by `path_and_query`.
  std::string url(std::string_view path_and_query = "/") const;
  std::string origin() const;
  std::uint16_t port() const;

  // The requests read so far, in order of arrival. A connection whose TLS handshake failed
  // sent no request and is not here.
  std::vector<RecordedRequest> requests() const;
  // Connections accepted so far, handshakes failed or not.
  std::size_t connections() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaline::testing
