#include "support/http_client.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>

#include <curl/curl.h>

#include "platform/os/dynamic_library.h"
#include "support/shared_library.h"
#include "support/text.h"

namespace tessaline::http {

namespace detail {
// The extra certificate authority of test binaries. Deliberately declared in no header of
// this library: http_testing.cpp, linked only into tests, is the one caller (see
// http_testing.h for why).
void set_extra_ca_pem(std::string pem);
}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::mutex& extra_ca_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::string& extra_ca_pem() {
  static std::string pem;
  return pem;
}
std::string current_extra_ca_pem() {
  std::lock_guard lock(extra_ca_mutex());
  return extra_ca_pem();
}

// ---- libcurl, opened by the first request's thread, not at start (see shared_library.h) ----

struct Curl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
};

// Found by the name the OS layer gives (on Linux the soname libcurl.so.4); the functions used
// here have not changed since curl_multi_wakeup came with 7.68.
Result<Curl> load_curl() {
  auto library = SharedLibrary::open(platform::os::libcurl_name());
  if (!library) return Err(library.error());
  Curl api{};
  std::string failure;
  library->bind(api.global_init, "curl_global_init", failure);
  library->bind(api.easy_init, "curl_easy_init", failure);
  library->bind(api.easy_setopt, "curl_easy_setopt", failure);
  library->bind(api.easy_cleanup, "curl_easy_cleanup", failure);
  library->bind(api.easy_strerror, "curl_easy_strerror", failure);
  library->bind(api.multi_init, "curl_multi_init", failure);
  library->bind(api.multi_add_handle, "curl_multi_add_handle", failure);
  library->bind(api.multi_remove_handle, "curl_multi_remove_handle", failure);
  library->bind(api.multi_perform, "curl_multi_perform", failure);
  library->bind(api.multi_poll, "curl_multi_poll", failure);
  library->bind(api.multi_wakeup, "curl_multi_wakeup", failure);
  library->bind(api.multi_info_read, "curl_multi_info_read", failure);
  library->bind(api.multi_cleanup, "curl_multi_cleanup", failure);
  library->bind(api.multi_strerror, "curl_multi_strerror", failure);
  library->bind(api.slist_append, "curl_slist_append", failure);
  library->bind(api.slist_free_all, "curl_slist_free_all", failure);
  library->bind(api.url, "curl_url", failure);
  library->bind(api.url_set, "curl_url_set", failure);
  library->bind(api.url_get, "curl_url_get", failure);
  library->bind(api.url_cleanup, "curl_url_cleanup", failure);
  library->bind(api.url_strerror, "curl_url_strerror", failure);
  library->bind(api.free, "curl_free", failure);
  if (!failure.empty()) return Err(failure);
  return api;
}

const Result<Curl>& loaded_curl() {
  static const Result<Curl> loaded = load_curl();
  return loaded;
}

// libcurl's functions. Only code that runs after initialize() succeeded calls this: every
// request starts with Client::create(), which checks it.
const Curl& curl() {
  const Result<Curl>& loaded = loaded_curl();
  if (!loaded) {
    std::fprintf(stderr, "libcurl used although it could not be loaded: %s\n", loaded.error().c_str());
    std::abort();
  }
  return *loaded;
}

// ---- libcurl's failures as text: the only place where a curl code becomes words ----------

std::string curl_text(CURLcode code, const char* detail) {
  if (detail != nullptr && *detail != '\0') {
    std::string text(detail);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  return curl().easy_strerror(code);
}
std::string curl_text(CURLMcode code) { return curl().multi_strerror(code); }
std::string curl_text(CURLUcode code) { return curl().url_strerror(code); }

// ---- RAII for libcurl's handles -----------------------------------------------------------

struct EasyCleanup {
  void operator()(CURL* handle) const { curl().easy_cleanup(handle); }
};
struct MultiCleanup {
  void operator()(CURLM* handle) const { curl().multi_cleanup(handle); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
struct UrlCleanup {
  void operator()(CURLU* url) const { curl().url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { curl().free(text); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;
using Multi = std::unique_ptr<CURLM, MultiCleanup>;
using Slist = std::unique_ptr<curl_slist, SlistCleanup>;
using Url = std::unique_ptr<CURLU, UrlCleanup>;
using CurlString = std::unique_ptr<char, CurlFree>;

// Keeps an easy handle attached to a multi handle for one scope; libcurl wants it detached
// before either is cleaned up.
class Attachment {
 public:
  Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {}
  ~Attachment() { curl().multi_remove_handle(multi_, easy_); }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

// ---- URLs ---------------------------------------------------------------------------------

struct CheckedUrl {
  std::string text;
  bool https = false;
};

// `reference` made absolute (against `base` when one is given, as a Location is) and checked
// to be http or https.
Result<CheckedUrl> checked_url(const std::string& reference, const std::string* base) {
  Url url(curl().url());
  if (!url) return Err("cannot parse URL " + reference + ": out of memory");
  // Unknown schemes are parsed too, so that they are refused below with their name.
  constexpr unsigned flags = CURLU_NON_SUPPORT_SCHEME;
  if (base != nullptr) {
    if (CURLUcode rc = curl().url_set(url.get(), CURLUPART_URL, base->c_str(), flags); rc != CURLUE_OK) {
      return Err("invalid URL " + *base + ": " + curl_text(rc));
    }
  }
  if (CURLUcode rc = curl().url_set(url.get(), CURLUPART_URL, reference.c_str(), flags); rc != CURLUE_OK) {
    return Err("invalid URL " + reference + ": " + curl_text(rc));
  }
  char* raw = nullptr;
  if (CURLUcode rc = curl().url_get(url.get(), CURLUPART_SCHEME, &raw, 0); rc != CURLUE_OK) {
    return Err("invalid URL " + reference + ": " + curl_text(rc));
  }
  const CurlString scheme(raw);
  const std::string lower = ascii_lower(scheme.get());
  if (lower != "http" && lower != "https") {
    return Err("unsupported URL scheme \"" + lower + "\" in " + reference + " (only http and https)");
  }
  raw = nullptr;
  if (CURLUcode rc = curl().url_get(url.get(), CURLUPART_URL, &raw, 0); rc != CURLUE_OK) {
    return Err("invalid URL " + reference + ": " + curl_text(rc));
  }
  const CurlString absolute(raw);
  return CheckedUrl{std::string(absolute.get()), lower == "https"};
}

// A request that starts on https must not be handed to a plain-http server by a redirect: the
// server that answered over TLS vouched for nothing it sends us elsewhere, and on plain http
// anyone on the way can answer. One that starts on plain http had no such protection to lose.
std::string_view allowed_protocols(bool https_only) { return https_only ? "https" : "http,https"; }

Result<Slist> header_list(const ClientOptions& options, const Request& request) {
  Slist list;
  auto append = [&list](const std::string& line) -> Result<void> {
    curl_slist* grown = curl().slist_append(list.get(), line.c_str());
    if (grown == nullptr) return Err("cannot build request headers: out of memory");
    (void)list.release();  // now owned by `grown`, its new head
    list.reset(grown);
    return {};
  };
  if (!options.user_agent.empty()) {
    if (auto ok = append("User-Agent: " + options.user_agent); !ok) return Err(ok.error());
  }
  for (const auto& header : request.headers) {
    const bool bad_name = header.name.empty() || header.name.find_first_of(":\r\n \t") != std::string::npos;
    if (bad_name || header.value.find_first_of("\r\n") != std::string::npos) {
      return Err("invalid request header \"" + header.name + "\"");
    }
    // "Name;" is libcurl's spelling of a header sent with an empty value.
    const std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    if (auto ok = append(line); !ok) return Err(ok.error());
  }
  return list;
}

// ---- One hop: a single request and its response, driven against the deadlines ------------

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::optional<std::uint64_t> parse_length(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::string exception_text(std::string_view where) {
  try {
    throw;
  } catch (const std::exception& e) {
    return std::string(where) + " failed: " + e.what();
  } catch (...) {
    return std::string(where) + " failed with an unknown exception";
  }
}

enum class Phase { connecting, awaiting_head, body };

class Hop {
 public:
  // `https_only`: the request started on https, so this hop and any redirect from it must stay there.
  Hop(const ClientOptions& options, const Request& request, std::string url, bool https_only,
      Clock::time_point total_deadline)
      : options_(options),
        request_(request),
        url_(std::move(url)),
        https_only_(https_only),
        total_deadline_(total_deadline) {}

  // Runs the hop to its end. On success, either redirect() names the next URL or response()
  // holds the final response.
  Result<void> run(const Slist& headers);

  const std::optional<std::string>& redirect() const { return redirect_; }
  Response& response() { return response_; }

 private:
  static int on_prereq(void* self, char*, char*, int, int) noexcept;
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) noexcept;
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) noexcept;

  bool header_line(std::string_view line);
  bool head_complete();
  bool body_piece(const std::uint8_t* data, std::size_t size);
  void enter(Phase phase) {
    phase_ = phase;
    phase_started_ = Clock::now();
  }
  // The text of the first bound that has passed at `now`, if any, and else how long until
  // the nearest one.
  std::optional<std::string> overdue(Clock::time_point now, milliseconds& until_next) const;

  const ClientOptions& options_;
  const Request& request_;
  std::string url_;
  bool https_only_;
  Clock::time_point total_deadline_;

  Phase phase_ = Phase::connecting;
  Clock::time_point phase_started_ = Clock::now();
  ResponseHead head_;
  Response response_;
  std::optional<std::string> redirect_;
  // Why a callback stopped the transfer, when it was on purpose.
  std::optional<std::string> stopped_with_error_;
  bool stopped_at_limit_ = false;
};

int Hop::on_prereq(void* self, char*, char*, int, int) noexcept {
  static_cast<Hop*>(self)->enter(Phase::awaiting_head);
  return CURL_PREREQFUNC_OK;
}

std::size_t Hop::on_header(char* data, std::size_t size, std::size_t count, void* self) noexcept {
  auto* hop = static_cast<Hop*>(self);
  try {
    return hop->header_line(std::string_view(data, size * count)) ? size * count : 0;
  } catch (...) {
    hop->stopped_with_error_ = exception_text("reading the response head");
    return 0;
  }
}

std::size_t Hop::on_body(char* data, std::size_t size, std::size_t count, void* self) noexcept {
  auto* hop = static_cast<Hop*>(self);
  try {
    return hop->body_piece(reinterpret_cast<const std::uint8_t*>(data), size * count) ? size * count : 0;
  } catch (...) {
    hop->stopped_with_error_ = exception_text("reading the response body");
    return 0;
  }
}

bool Hop::header_line(std::string_view line) {
  // Once the body runs, header lines can only be trailers, which belong to no head.
  if (phase_ == Phase::body) return true;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    head_ = ResponseHead{};
    const auto space = line.find(' ');
    int status = 0;
    if (space != std::string_view::npos) {
      const auto code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), status);
    }
    head_.status = status;
    return true;
  }
  if (line.empty()) {
    // An interim (1xx) head is followed by the real one.
    if (head_.status >= 100 && head_.status < 200) return true;
    return head_complete();
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return true;
  head_.headers.push_back(
      Header{std::string(trim_blanks(line.substr(0, colon))), std::string(trim_blanks(line.substr(colon + 1)))});
  return true;
}

bool Hop::head_complete() {
  head_.content_length = parse_length(head_.header("Content-Length"));
  head_.url = url_;
  if (options_.max_redirects > 0 && is_followed_redirect(head_.status)) {
    if (auto location = head_.header("Location")) {
      auto next = checked_url(std::string(*location), &url_);
      if (!next) {
        stopped_with_error_ = next.error();
      } else if (https_only_ && !next->https) {
        stopped_with_error_ = "refused a redirect from https to http: " + next->text;
      } else {
        redirect_ = std::move(next->text);
      }
      return false;  // the redirect's own body is of no use
    }
  }
  if (request_.on_head) {
    if (auto accepted = request_.on_head(head_); !accepted) {
      stopped_with_error_ = accepted.error();
      return false;
    }
  }
  const auto& limit = request_.max_body_bytes;
  if (limit && request_.on_body_limit == BodyLimit::fail && head_.content_length && *head_.content_length > *limit) {
    stopped_with_error_ = "response body exceeds the limit of " + std::to_string(*limit) + " bytes (" +
                          std::to_string(*head_.content_length) + " announced)";
    return false;
  }
  response_.head = head_;
  enter(Phase::body);
  return true;
}

bool Hop::body_piece(const std::uint8_t* data, std::size_t size) {
  // One call of multi_perform can hand over many pieces of a fast body; a stop ends it here
  // rather than after all of them.
  if (request_.stop.stop_requested()) {
    stopped_with_error_ = std::string(kCancelled);
    return false;
  }
  std::size_t accepted = size;
  const auto& limit = request_.max_body_bytes;
  if (limit) accepted = static_cast<std::size_t>(std::min<std::uint64_t>(size, *limit - response_.received));
  if (accepted > 0) {
    const std::span<const std::uint8_t> piece(data, accepted);
    if (request_.on_chunk) {
      if (auto ok = request_.on_chunk(response_.head, piece); !ok) {
        stopped_with_error_ = ok.error();
        return false;
      }
    }
    if (request_.keep_body) response_.body.insert(response_.body.end(), piece.begin(), piece.end());
    response_.received += accepted;
  }
  if (accepted == size) return true;
  if (request_.on_body_limit == BodyLimit::truncate) {
    response_.truncated = true;
    stopped_at_limit_ = true;
  } else {
    stopped_with_error_ = "response body exceeds the limit of " + std::to_string(*limit) + " bytes";
  }
  return false;
}

std::optional<std::string> Hop::overdue(Clock::time_point now, milliseconds& until_next) const {
  const auto& bounds = options_.timeouts;
  std::optional<milliseconds> bound;
  std::string_view what;
  switch (phase_) {
    case Phase::connecting:
      bound = bounds.connect;
      what = "connect";
      break;
    case Phase::awaiting_head:
      bound = bounds.response;
      what = "response";
      break;
    case Phase::body:
      bound = bounds.body;
      what = "body read";
      break;
  }
  if (bound) {
    const auto deadline = phase_started_ + *bound;
    if (now >= deadline && deadline <= total_deadline_) {
      return std::string(what) + " timed out after " + std::to_string(bound->count()) + " ms";
    }
    until_next = std::chrono::ceil<milliseconds>(std::min(deadline, total_deadline_) - now);
  } else {
    until_next = std::chrono::ceil<milliseconds>(total_deadline_ - now);
  }
  if (now >= total_deadline_ && bounds.total) {
    return "request timed out after " + std::to_string(bounds.total->count()) + " ms";
  }
  return std::nullopt;
}

Result<void> Hop::run(const Slist& headers) {
  Easy easy(curl().easy_init());
  Multi multi(curl().multi_init());
  if (!easy || !multi) return Err("cannot start an HTTP request: out of memory");
  char detail[CURL_ERROR_SIZE] = {};
  const std::string extra_ca = current_extra_ca_pem();

  CURLcode set = CURLE_OK;
  auto option = [&](CURLoption which, auto value) {
    if (set == CURLE_OK) set = curl().easy_setopt(easy.get(), which, value);
  };
  option(CURLOPT_ERRORBUFFER, detail);
  option(CURLOPT_URL, url_.c_str());
  option(CURLOPT_HTTPGET, 1L);
  // The check of each Location above decides; libcurl is told the same, so that nothing it
  // might do on its own (it follows no redirect here) could leave the allowed schemes either.
  const std::string protocols(allowed_protocols(https_only_));
  option(CURLOPT_PROTOCOLS_STR, protocols.c_str());
  option(CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str());
  option(CURLOPT_FOLLOWLOCATION, 0L);  // followed in get(), which checks each target first
  option(CURLOPT_SSL_VERIFYPEER, 1L);
  option(CURLOPT_SSL_VERIFYHOST, 2L);
  option(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  option(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // Several threads make requests at once; libcurl must not touch the process's signals.
  option(CURLOPT_NOSIGNAL, 1L);
  option(CURLOPT_HTTPHEADER, headers.get());
  option(CURLOPT_PREREQFUNCTION, &Hop::on_prereq);
  option(CURLOPT_PREREQDATA, static_cast<void*>(this));
  option(CURLOPT_HEADERFUNCTION, &Hop::on_header);
  option(CURLOPT_HEADERDATA, static_cast<void*>(this));
  option(CURLOPT_WRITEFUNCTION, &Hop::on_body);
  option(CURLOPT_WRITEDATA, static_cast<void*>(this));
  curl_blob ca_blob{const_cast<char*>(extra_ca.data()), extra_ca.size(), CURL_BLOB_COPY};
  if (!extra_ca.empty()) option(CURLOPT_CAINFO_BLOB, &ca_blob);
  if (set != CURLE_OK) return Err("cannot set up an HTTP request: " + curl_text(set, nullptr));

  if (CURLMcode rc = curl().multi_add_handle(multi.get(), easy.get()); rc != CURLM_OK) return Err(curl_text(rc));
  const Attachment attached(multi.get(), easy.get());
  // A stop requested on another thread wakes the wait below at once. Declared after the
  // handles, so it is gone (and no longer running) before they are cleaned up.
  struct Wake {
    CURLM* multi;
    void operator()() const noexcept { curl().multi_wakeup(multi); }
  };
  std::optional<std::stop_callback<Wake>> wake;
  if (request_.stop.stop_possible()) wake.emplace(request_.stop, Wake{multi.get()});
  enter(Phase::connecting);
  for (;;) {
    int running = 0;
    if (CURLMcode rc = curl().multi_perform(multi.get(), &running); rc != CURLM_OK) return Err(curl_text(rc));
    if (running == 0) break;
    if (request_.stop.stop_requested()) return Err(std::string(kCancelled));
    milliseconds until_next{0};
    if (auto late = overdue(Clock::now(), until_next)) return Err(*late);
    // libcurl wakes up earlier for its own timers and for socket activity.
    const auto wait = std::clamp<milliseconds>(until_next, milliseconds(1), milliseconds(1000));
    if (CURLMcode rc = curl().multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
        rc != CURLM_OK) {
      return Err(curl_text(rc));
    }
  }

  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* message = curl().multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  }
  if (redirect_) return {};
  if (stopped_with_error_) return Err(*stopped_with_error_);
  if (stopped_at_limit_) return {};
  if (result != CURLE_OK) return Err(curl_text(result, detail));
  if (phase_ != Phase::body) return Err("no HTTP response from " + url_);
  return {};
}

}  // namespace

namespace detail {
void set_extra_ca_pem(std::string pem) {
  std::lock_guard lock(extra_ca_mutex());
  extra_ca_pem() = std::move(pem);
}
}  // namespace detail

Result<void> initialize() {
  static const Result<void> outcome = []() -> Result<void> {
    if (const Result<Curl>& loaded = loaded_curl(); !loaded) return Err("cannot initialise libcurl: " + loaded.error());
    if (CURLcode rc = curl().global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      return Err("cannot initialise libcurl: " + curl_text(rc, nullptr));
    }
    return {};
  }();
  return outcome;
}

std::string_view reason_phrase(int status) {
  struct Entry {
    int status;
    std::string_view phrase;
  };
  static constexpr Entry table[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  const auto* found =
      std::find_if(std::begin(table), std::end(table), [status](const Entry& e) { return e.status == status; });
  return found == std::end(table) ? std::string_view() : found->phrase;
}

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equals_ignoring_ascii_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

Result<Client> Client::create(ClientOptions options) {
  if (auto ready = initialize(); !ready) return Err(ready.error());
  const auto& t = options.timeouts;
  const std::pair<const std::optional<milliseconds>*, std::string_view> bounds[] = {
      {&t.connect, "connect"}, {&t.response, "response"}, {&t.body, "body read"}, {&t.total, "request"}};
  for (const auto& [bound, name] : bounds) {
    if (*bound && bound->value().count() < 0) return Err("negative " + std::string(name) + " time-out");
  }
  if (options.max_redirects < 0) return Err("negative redirect limit");
  return Client(std::move(options));
}

Result<Response> Client::get(const Request& request) const {
  const auto started = Clock::now();
  const auto total_deadline = options_.timeouts.total ? started + *options_.timeouts.total : Clock::time_point::max();
  auto headers = header_list(options_, request);
  if (!headers) return Err(headers.error());
  auto first = checked_url(request.url, nullptr);
  if (!first) return Err(first.error());
  const bool https_only = first->https;
  std::string url = std::move(first->text);
  for (int redirects = 0;; ++redirects) {
    if (request.stop.stop_requested()) return Err(std::string(kCancelled));
    Hop hop(options_, request, std::move(url), https_only, total_deadline);
    if (auto done = hop.run(*headers); !done) return Err(done.error());
    if (!hop.redirect()) return std::move(hop.response());
    if (redirects == options_.max_redirects) {
      return Err("too many redirects (more than " + std::to_string(options_.max_redirects) + ")");
    }
    url = *hop.redirect();
  }
}

}  // namespace tessaline::http
