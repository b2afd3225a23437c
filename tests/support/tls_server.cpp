/*
 * Runs the scriptable test HTTP server. TlsServer forwards each call to Impl, whose constructor
 * binds a loopback listener and starts an accepting thread, and that thread starts one thread per
 * connection running serve. serve wraps the socket in a Stream, does the TLS handshake when there
 * is one, reads and records the request head, picks a Route by path under the mutex, and writes
 * the answer with the route's stalls and pieces. The eventfd stop_ is shared by all threads: once
 * the destructor writes to it, it stays readable, so every poll watching it returns. routes_,
 * responders_, requests_, connections_ and the thread list are guarded by mutex_.
 */
#include "tls_server.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/http_testing.h"
#include "support/text.h"
#include "support/unique_fd.h"
#include "test_pki.h"

namespace tessaline::testing {
namespace {

using Clock = std::chrono::steady_clock;
// Each handshake, request-head read or write_all call gets 10 seconds in total, not 10 seconds per
// system call.
constexpr milliseconds kIoLimit{10000};
// The head can pass this by up to one read buffer before serve gives up, because the size is
// checked before each read.
constexpr std::size_t kMaxRequestHead = 64 * 1024;

struct SslCtxFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslContext = std::unique_ptr<SSL_CTX, SslCtxFree>;
using Ssl = std::unique_ptr<SSL, SslFree>;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test server: " + what); }

// Any value other than trusted and other_host picks the untrusted identity. The identities live in
// the process-wide test_pki(), so the pointers handed to the context stay valid.
SslContext make_context(TlsServer::Certificate which) {
  const TestPki& pki = test_pki();
  const ServerIdentity& identity = which == TlsServer::Certificate::trusted      ? pki.localhost
                                   : which == TlsServer::Certificate::other_host ? pki.other_host
                                                                                 : pki.untrusted;
  SslContext context(SSL_CTX_new(TLS_server_method()));
  if (!context) fail("SSL_CTX_new");
  // Clients that offer only TLS 1.0 or 1.1 fail the handshake.
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(context.get(), identity.certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.get(), identity.key.get()) != 1 ||
      SSL_CTX_check_private_key(context.get()) != 1) {
    fail("certificate and key do not load");
  }
  return context;
}

// "  a b \t" becomes "a b", and text made only of blanks becomes empty.
std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// One accepted socket, with or without TLS. Every wait ends at the deadline, on the stop
// signal or on the peer's hang-up, whichever comes first.
class Stream {
 public:
  // With a null tls context the stream is plain TCP, and handshake() does nothing.
  Stream(UniqueFd fd, int stop_fd, SSL_CTX* tls) : fd_(std::move(fd)), stop_fd_(stop_fd) {
    if (tls != nullptr) {
      ssl_.reset(SSL_new(tls));
      if (ssl_) SSL_set_fd(ssl_.get(), fd_.get());
    }
  }

  // Sleeps for `duration`; false when the server is stopping.
  bool pause(milliseconds duration) {
    // The poll on the stop descriptor is the sleep itself, so a stop ends it at once. A zero
    // duration skips the loop and only reports whether the server is stopping.
    const auto deadline = Clock::now() + duration;
    while (Clock::now() < deadline) {
      if (stopping()) return false;
      pollfd stop{stop_fd_, POLLIN, 0};
      ::poll(&stop, 1, static_cast<int>(remaining(deadline).count()));
    }
    return !stopping();
  }

  bool handshake() {
    if (!ssl_) return true;
    const auto deadline = Clock::now() + kIoLimit;
    for (;;) {
      // On the nonblocking socket SSL_accept returns early, wanting a read or a write; wait_for
      // sleeps until that is possible, and the loop retries.
      const int result = SSL_accept(ssl_.get());
      if (result == 1) return true;
      if (!wait_for(SSL_get_error(ssl_.get(), result), deadline)) return false;
    }
  }

  // Bytes read (> 0), or 0 at the end of the stream, an error, the deadline or a stop.
  std::size_t read_some(char* buffer, std::size_t size, Clock::time_point deadline) {
    for (;;) {
      if (ssl_) {
        const int result = SSL_read(ssl_.get(), buffer, static_cast<int>(size));
        if (result > 0) return static_cast<std::size_t>(result);
        if (!wait_for(SSL_get_error(ssl_.get(), result), deadline)) return 0;
      } else {
        const ssize_t result = ::recv(fd_.get(), buffer, size, 0);
        if (result > 0) return static_cast<std::size_t>(result);
        // recv returning 0 is the peer's orderly close. EAGAIN is normal on this nonblocking
        // socket and leads to a wait.
        if (result == 0 || (errno != EAGAIN && errno != EINTR)) return 0;
        if (!wait(POLLIN, deadline)) return 0;
      }
    }
  }

  bool write_all(std::string_view data) {
    const auto deadline = Clock::now() + kIoLimit;
    while (!data.empty()) {
      if (stopping()) return false;
      if (ssl_) {
        const int result = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
        if (result > 0) {
          data.remove_prefix(static_cast<std::size_t>(result));
        } else if (!wait_for(SSL_get_error(ssl_.get(), result), deadline)) {
          return false;
        }
      } else {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE on plain sockets. SSL_write takes
        // no such flag, which is why Impl also ignores the signal.
        const ssize_t result = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (result > 0) {
          data.remove_prefix(static_cast<std::size_t>(result));
        } else if ((result < 0 && errno != EAGAIN && errno != EINTR) || !wait(POLLOUT, deadline)) {
          return false;
        }
      }
    }
    return true;
  }

  // Ends the stream in good order: TLS close_notify, then our half of the TCP connection.
  void finish() {
    if (ssl_) SSL_shutdown(ssl_.get());
    ::shutdown(fd_.get(), SHUT_WR);
  }

 private:
  static milliseconds remaining(Clock::time_point deadline) {
    // Rounding up turns 0.3 ms left into 1 ms rather than 0, so poll does not return at once and
    // spin until the deadline.
    return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(deadline - Clock::now()));
  }
  bool stopping() const {
    pollfd stop{stop_fd_, POLLIN, 0};
    // A zero timeout makes this a check, not a wait. The eventfd is never read, so once signalled
    // it stays ready.
    return ::poll(&stop, 1, 0) > 0;
  }
  bool wait_for(int ssl_error, Clock::time_point deadline) {
    if (ssl_error == SSL_ERROR_WANT_READ) return wait(POLLIN, deadline);
    if (ssl_error == SSL_ERROR_WANT_WRITE) return wait(POLLOUT, deadline);
    // Any other TLS error is final. Clearing the thread's OpenSSL error queue keeps it from
    // surfacing in a later call on this thread.
    ERR_clear_error();
    return false;
  }
  bool wait(short events, Clock::time_point deadline) {
    for (;;) {
      const auto left = remaining(deadline);
      if (left.count() == 0) return false;
      pollfd fds[2] = {{fd_.get(), events, 0}, {stop_fd_, POLLIN, 0}};
      // Each wait is capped at one second so the remaining time is recomputed; an EINTR simply
      // loops again.
      const int ready = ::poll(fds, 2, static_cast<int>(std::min(left, milliseconds(1000)).count()));
      if (ready < 0 && errno != EINTR) return false;
      if (fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;  // readiness, or an error the next call reports
    }
  }

  UniqueFd fd_;
  int stop_fd_;
  Ssl ssl_;
};

struct ParsedRequest {
  RecordedRequest request;
  // Stays false when the request line lacks two spaces, and serve then records nothing.
  bool complete = false;
};

// Expects a head whose request line ends in "\r\n", which serve ensures by reading up to
// "\r\n\r\n". For example, "GET /a?b HTTP/1.1" gives first 3, second 8, method "GET" and target
// "/a?b"; the version is not checked.
ParsedRequest parse_head(std::string_view head) {
  ParsedRequest parsed;
  const auto line_end = head.find("\r\n");
  const auto request_line = head.substr(0, line_end);
  const auto first = request_line.find(' ');
  const auto second = request_line.find(' ', first == std::string_view::npos ? first : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return parsed;
  parsed.request.method = std::string(request_line.substr(0, first));
  parsed.request.target = std::string(request_line.substr(first + 1, second - first - 1));
  std::size_t at = line_end + 2;
  while (at < head.size()) {
    const auto end = head.find("\r\n", at);
    const auto line = head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.empty()) break;
    // Lines without a colon are skipped, and "Host:  x " is stored as name "Host" with value "x".
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      parsed.request.headers.push_back(http::Header{std::string(trim_blanks(line.substr(0, colon))),
                                                    std::string(trim_blanks(line.substr(colon + 1)))});
    }
    if (end == std::string_view::npos) break;
    at = end + 2;
  }
  parsed.complete = true;
  return parsed;
}

std::string response_head(const Route& route) {
  const std::string_view phrase = http::reason_phrase(route.status);
  // When reason_phrase gives empty text for the status, the status line ends in "Unknown".
  std::string head = "HTTP/1.1 " + std::to_string(route.status) + " " +
                     std::string(phrase.empty() ? std::string_view("Unknown") : phrase) + "\r\n";
  for (const auto& header : route.headers) head += header.name + ": " + header.value + "\r\n";
  if (route.announce_length) {
    // content_length takes the place of the body's size, so a 10-byte body with content_length 20
    // promises ten bytes that never come.
    head += "Content-Length: " + std::to_string(route.content_length.value_or(route.body.size())) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  return head;
}

}  // namespace

Route Route::redirect(std::string location, int status) {
  // Only status and Location are set, so the body is empty and Content-Length is 0.
  return Route{.status = status, .headers = {{"Location", std::move(location)}}};
}

Route Route::drip(std::string body, milliseconds interval) {
  return Route{.body = std::move(body), .piece_size = 1, .piece_pause = interval};
}

std::optional<std::string_view> RecordedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    // Returns a view into this record's stored value, valid only while the record lives.
    if (equals_ignoring_ascii_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

void trust_test_ca() { http_testing::trust_ca_pem(test_pki().ca_pem); }

class TlsServer::Impl {
 public:
  explicit Impl(Options options) : options_(options) {
    // A client that hangs up mid-answer would otherwise end the test binary inside SSL_write.
    std::signal(SIGPIPE, SIG_IGN);
    if (options_.transport == Transport::https) {
      tls_ = make_context(options_.certificate);
      trust_test_ca();
    }
    // Nonblocking, so the destructor's write never blocks; the counter is never read back.
    stop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (stop_.get() < 0 || listener_.get() < 0) fail("socket: " + os_error_text(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free port, which getsockname reads back below.
    address.sin_port = 0;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 64) != 0) {
      fail("bind/listen: " + os_error_text(errno));
    }
    socklen_t length = sizeof address;
    if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      fail("getsockname: " + os_error_text(errno));
    }
    port_ = ntohs(address.sin_port);
    // Started last, so every field that accept_loop and serve read is already set.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~Impl() {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    // The acceptor is joined first because it is the only thread that appends to
    // connection_threads_.
    acceptor_.join();
    // The acceptor is gone, so the list no longer grows.
    for (auto& thread : connection_threads_) thread.join();
  }

  void route(std::string path, Route route) {
    std::lock_guard lock(mutex_);
    // A path is kept in at most one of the two maps, so the last route() or respond() call for it
    // wins.
    responders_.erase(path);
    routes_[std::move(path)] = std::move(route);
  }
  void respond(std::string path, TlsServer::Responder answer) {
    std::lock_guard lock(mutex_);
    routes_.erase(path);
    responders_[std::move(path)] = std::move(answer);
  }

  std::string origin() const {
    return std::string(options_.transport == Transport::https ? "https" : "http") + "://127.0.0.1:" +
           std::to_string(port_);
  }
  std::uint16_t port() const { return port_; }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      // There is no timeout: only a new connection or the stop signal wakes this thread.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      // A failed accept, such as one for a client that already hung up, is skipped.
      if (client.get() < 0) continue;
      std::lock_guard lock(mutex_);
      // Counted before any handshake, so connections() includes clients that fail TLS.
      ++connections_;
      connection_threads_.emplace_back([this, fd = std::move(client)]() mutable { serve(std::move(fd)); });
    }
  }

  void serve(UniqueFd fd) {
    Stream stream(std::move(fd), stop_.get(), tls_.get());
    // A stop during the stall, or a failed handshake, ends the connection with nothing recorded.
    if (!stream.pause(options_.stall_after_accept) || !stream.handshake()) return;

    std::string head;
    const auto deadline = Clock::now() + kIoLimit;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > kMaxRequestHead) return;
      const std::size_t got = stream.read_some(buffer, sizeof buffer, deadline);
      if (got == 0) return;
      head.append(buffer, got);
    }
    ParsedRequest parsed = parse_head(head);
    if (!parsed.complete) return;
    const std::string target = parsed.request.target;
    Route route;
    TlsServer::Responder responder;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(parsed.request);
      // "/manifest.json?check=1" is looked up as "/manifest.json". Without a '?', find returns
      // npos and the whole target is used.
      const auto path = std::string_view(target).substr(0, target.find('?'));
      if (auto found = routes_.find(path); found != routes_.end()) {
        route = found->second;
      } else if (auto answering = responders_.find(path); answering != responders_.end()) {
        responder = answering->second;
      } else {
        route = Route{.status = 404, .body = "no route for " + target};
      }
    }
    // The responder runs outside the lock, so it can call back into the server, for example
    // requests().
    if (responder) route = responder(parsed.request);

    if (!stream.pause(route.stall_before_head) || !stream.write_all(response_head(route))) return;
    if (!stream.pause(route.stall_before_body)) return;
    std::string_view body = route.body;
    // With piece_size 0 the whole body goes as one piece. Route::drip sets the piece to 1 byte:
    // "abc" goes out as "a", pause, "b", pause, "c", with no pause after the last byte.
    const std::size_t piece = route.piece_size == 0 ? std::max<std::size_t>(body.size(), 1) : route.piece_size;
    while (!body.empty()) {
      const auto part = body.substr(0, piece);
      body.remove_prefix(part.size());
      if (!stream.write_all(part)) return;
      if (!body.empty() && !stream.pause(route.piece_pause)) return;
    }
    // Reached only once the whole body is out; after any earlier failure the stream is dropped
    // without close_notify.
    stream.finish();
  }

  Options options_;
  SslContext tls_;
  UniqueFd stop_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  // std::less<> lets find take the string_view path without building a std::string.
  std::map<std::string, Route, std::less<>> routes_;
  std::map<std::string, TlsServer::Responder, std::less<>> responders_;
  std::vector<RecordedRequest> requests_;
  std::size_t connections_ = 0;
  std::list<std::thread> connection_threads_;
  std::thread acceptor_;
};

TlsServer::TlsServer(Options options) : impl_(std::make_unique<Impl>(options)) {}
TlsServer::~TlsServer() = default;

void TlsServer::route(std::string path, Route route) { impl_->route(std::move(path), std::move(route)); }
void TlsServer::respond(std::string path, Responder answer) { impl_->respond(std::move(path), std::move(answer)); }
std::string TlsServer::url(std::string_view path_and_query) const {
  return impl_->origin() + std::string(path_and_query);
}
std::string TlsServer::origin() const { return impl_->origin(); }
std::uint16_t TlsServer::port() const { return impl_->port(); }
std::vector<RecordedRequest> TlsServer::requests() const { return impl_->requests(); }
std::size_t TlsServer::connections() const { return impl_->connections(); }

}  // namespace tessaline::testing
