#include "daemon_manager/installer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "daemon_manager/launch_agent.h"
#include "daemon_manager/launchctl.h"
#include "daemon_manager/paths.h"
#include "support/files.h"
#include "support/json.h"
#include "support/progress_throttle.h"
#include "support/sha256.h"
#include "support/text.h"
#include "support/unique_fd.h"
#include "support/utf8.h"

namespace tessaline::daemon_manager {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDownloadName = "tessaline-agentd.download";
// What a later call needs to resume the download: beside it, under the same lock.
constexpr std::string_view kRecordName = "tessaline-agentd.download.json";
// The executable a new one replaced, until the new one has answered.
constexpr std::string_view kPreviousName = "tessaline-agentd.previous";
constexpr std::size_t kMaxRecordBytes = 64 * 1024;
// Pieces of the body are gathered up to this size before they are written: a fast download
// hands over pieces of 16 KiB, and one write each would be thousands of system calls a second.
constexpr std::size_t kWriteBuffer = 256 * 1024;
// How much of a kept part is read at a time to hash it again, between looks at the stop.
constexpr std::size_t kRehashBlock = 1024 * 1024;
// How often a waiting install looks at the lock again when it may be cancelled meanwhile.
constexpr std::chrono::milliseconds kLockRetry{20};
// The events sent whatever the pace at the end of an install: the last "downloading",
// "verified", "installed_binary" and "done".
constexpr unsigned kForcedEvents = 4;

std::string name_of(std::string_view name) { return std::string(name); }

// The daemon's folders hold its configuration, its executable and its logs: nobody else has
// business in them. Folders the user already has (~/Library, say) keep their mode.
Result<void> create_folder(const Result<fs::path>& folder) {
  if (!folder) return Err(folder.error());
  return create_private_folders(*folder);
}

// launchd would create the log files with the job's umask on its first start; they are made
// here first, owner-only, because the daemon's output may carry what others must not read.
// A log file that an earlier install left readable by others is narrowed too.
Result<void> create_log_file(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd) return Err(os_error_text(errno));
  if (::fchmod(fd.get(), 0600) != 0) return Err(os_error_text(errno));
  return {};
}

std::string status_text(int status) {
  const auto phrase = http::reason_phrase(status);
  return "HTTP " + std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

std::string limit_text(std::uint64_t limit) {
  return "response body exceeds the limit of " + std::to_string(limit) + " bytes";
}

// Waits `duration`, or less when `stop` comes first.
void pause_unless_stopped(std::chrono::milliseconds duration, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock hold(mutex);
  (void)wake.wait_for(hold, stop, duration, [] { return false; });
}

// Takes the exclusive lock on the folder `dir`. flock() cannot be woken by a stop, so a
// caller that may be cancelled waits for the lock a little at a time; the error is then
// http::kCancelled.
Result<void> lock_folder(int dir, const std::stop_token& stop) {
  if (!stop.stop_possible()) {
    while (::flock(dir, LOCK_EX) != 0) {
      if (errno != EINTR) return Err(os_error_text(errno));
    }
    return {};
  }
  for (;;) {
    if (stop.stop_requested()) return Err(std::string(http::kCancelled));
    if (::flock(dir, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK && errno != EINTR) return Err(os_error_text(errno));
    pause_unless_stopped(kLockRetry, stop);
  }
}

// Where a kept download came from, and what proves that the server still has the same file.
struct ResumeRecord {
  std::string url;
  // The validator sent as If-Range and expected back: a strong ETag, else Last-Modified.
  std::string validator_header;  // "ETag" or "Last-Modified"
  std::string validator;
  std::optional<std::uint64_t> total;

  Json to_json() const {
    Json json = Json::object();
    json["url"] = url;
    json["validator_header"] = validator_header;
    json["validator"] = validator;
    json["total_bytes"] = total ? Json(*total) : Json(nullptr);
    return json;
  }

  // Anything unexpected reads as no record: the download then starts over.
  static std::optional<ResumeRecord> parse(std::string_view text) {
    const Json json = Json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    ResumeRecord record;
    const auto url = json.find("url");
    const auto header = json.find("validator_header");
    const auto validator = json.find("validator");
    const auto total = json.find("total_bytes");
    if (url == json.end() || !url->is_string() || header == json.end() || !header->is_string() ||
        validator == json.end() || !validator->is_string() || total == json.end()) {
      return std::nullopt;
    }
    record.url = url->get<std::string>();
    record.validator_header = header->get<std::string>();
    record.validator = validator->get<std::string>();
    if (record.validator_header != "ETag" && record.validator_header != "Last-Modified") return std::nullopt;
    if (record.validator.empty()) return std::nullopt;
    if (total->is_number_unsigned()) {
      record.total = total->get<std::uint64_t>();
    } else if (!total->is_null()) {
      return std::nullopt;
    }
    return record;
  }

  // The record of a fresh answer to `url`, or nothing when the server gave no validator a
  // range request could name. A weak ETag cannot be used with If-Range.
  static std::optional<ResumeRecord> of_answer(const std::string& url, const http::ResponseHead& head) {
    ResumeRecord record{.url = url, .total = head.content_length};
    if (const auto etag = head.header("ETag"); etag && !etag->empty() && !etag->starts_with("W/")) {
      record.validator_header = "ETag";
      record.validator = std::string(*etag);
    } else if (const auto modified = head.header("Last-Modified"); modified && !modified->empty()) {
      record.validator_header = "Last-Modified";
      record.validator = std::string(*modified);
    } else {
      return std::nullopt;
    }
    return record;
  }
};

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> number(std::string_view text) {
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The whole size that a 206 answer to "bytes=<offset>-" names, when it is exactly that range
// of the file `record` describes, with the same validator and a length that agrees.
std::optional<std::uint64_t> fitting_part(const http::ResponseHead& head, std::uint64_t offset,
                                          const ResumeRecord& record) {
  if (head.status != 206) return std::nullopt;
  const auto validator = head.header(record.validator_header);
  if (!validator || *validator != record.validator) return std::nullopt;
  const auto range = head.header("Content-Range");
  if (!range) return std::nullopt;
  const std::string_view text = *range;
  constexpr std::string_view kUnit = "bytes ";
  if (text.size() <= kUnit.size() || !equals_ignoring_ascii_case(text.substr(0, kUnit.size()), kUnit)) {
    return std::nullopt;
  }
  const std::string_view span = text.substr(kUnit.size());
  const auto dash = span.find('-');
  const auto slash = span.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  const auto first = number(span.substr(0, dash));
  const auto last = number(span.substr(dash + 1, slash - dash - 1));
  const auto complete = number(span.substr(slash + 1));
  if (!first || !last || !complete || *first != offset || *last + 1 != *complete || *complete <= offset) {
    return std::nullopt;
  }
  if (record.total && *record.total != *complete) return std::nullopt;
  if (head.content_length && *head.content_length != *complete - offset) return std::nullopt;
  return complete;
}

// The bin folder, open and locked for as long as the object lives.
class LockedFolder {
 public:
  // Errors: the I/O error text, or http::kCancelled.
  Result<void> lock(const fs::path& bin_dir, const std::stop_token& stop) {
    dir_.reset(::open(bin_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_) return Err(os_error_text(errno));
    return lock_folder(dir_.get(), stop);
  }
  int fd() const { return dir_.get(); }

 private:
  UniqueFd dir_;
};

// "tessaline-agentd.download" and its record in the locked bin folder. What becomes of them is
// said once at the end: renamed into place, kept for a later call, or (the default, also
// when the object is left early) removed.
class TemporaryDownload {
 public:
  TemporaryDownload(int dir, fs::path folder) : dir_(dir), folder_(std::move(folder)) {}
  TemporaryDownload(const TemporaryDownload&) = delete;
  TemporaryDownload& operator=(const TemporaryDownload&) = delete;
  ~TemporaryDownload() {
    if (file_ && !keep_) discard();
  }

  // Opens the file (creating it owner-only, never through a link planted under its name), and
  // gives the size of what a crashed or cancelled call left in it.
  Result<std::uint64_t> open() {
    file_.reset(::openat(dir_, name_of(kDownloadName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0700));
    if (!file_) return Err(os_error_text(errno));
    struct stat info {};
    if (::fstat(file_.get(), &info) != 0) return Err(os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return Err(os_error_text(EINVAL));
    // Nobody runs a half-written file: widened only once whole and verified.
    if ((info.st_mode & 07777) != 0700 && ::fchmod(file_.get(), 0700) != 0) return Err(os_error_text(errno));
    if (::lseek(file_.get(), 0, SEEK_END) < 0) return Err(os_error_text(errno));
    size_ = static_cast<std::uint64_t>(info.st_size);
    buffer_.reserve(kWriteBuffer);
    return size_;
  }

  // The record kept beside the file, if it can be read as one.
  std::optional<ResumeRecord> record() const {
    const UniqueFd fd(::openat(dir_, name_of(kRecordName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    std::string text;
    char chunk[4096];
    for (;;) {
      const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::nullopt;
      if (got == 0) break;
      text.append(chunk, static_cast<std::size_t>(got));
      if (text.size() > kMaxRecordBytes) return std::nullopt;
    }
    return ResumeRecord::parse(text);
  }

  // Records where the bytes come from (before the first of them is written), or that they
  // cannot be resumed.
  Result<void> set_record(const std::optional<ResumeRecord>& record) {
    if (!record) {
      forget_record();
      return {};
    }
    // Written beside the file through a temporary name and a rename, like every small record.
    return atomic_replace(folder_ / kRecordName, byte_view(record->to_json().dump()), 0600);
  }

  Result<void> truncate() {
    buffer_.clear();
    if (::ftruncate(file_.get(), 0) != 0) return Err(os_error_text(errno));
    if (::lseek(file_.get(), 0, SEEK_SET) < 0) return Err(os_error_text(errno));
    size_ = 0;
    return {};
  }

  Result<void> write(ByteView bytes) {
    size_ += bytes.size();
    if (buffer_.size() + bytes.size() > kWriteBuffer) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    if (bytes.size() >= kWriteBuffer) return write_all(file_.get(), bytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }

  Result<void> flush() {
    if (buffer_.empty()) return {};
    auto written = write_all(file_.get(), buffer_);
    buffer_.clear();
    return written;
  }

  // Feeds the first `length` bytes of the file to `hasher`. Errors: the I/O error text, or
  // http::kCancelled.
  Result<void> hash_prefix(Sha256& hasher, std::uint64_t length, const std::stop_token& stop) {
    if (auto flushed = flush(); !flushed) return flushed;
    Bytes block(kRehashBlock);
    for (std::uint64_t at = 0; at < length;) {
      if (stop.stop_requested()) return Err(std::string(http::kCancelled));
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - at));
      const ssize_t got = ::pread(file_.get(), block.data(), want, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Err(os_error_text(errno));
      if (got == 0) return Err(os_error_text(EIO));  // shorter than it was a moment ago
      hasher.update(ByteView(block.data(), static_cast<std::size_t>(got)));
      at += static_cast<std::uint64_t>(got);
    }
    return {};
  }

  std::uint64_t size() const { return size_; }

  // Leaves the file and its record for the next call.
  void keep() {
    (void)flush();
    keep_ = true;
  }

  // Makes the file 0755 and renames it over `binary` (which lies in the locked folder) the way
  // every replaced file is: synced first, the folder synced after. The record goes with it.
  Result<void> install(const fs::path& binary) {
    if (auto flushed = flush(); !flushed) return flushed;
    auto finished =
        finish_replacement(std::move(file_), dir_, name_of(kDownloadName), binary.filename(), 0755);
    if (!finished && finished.error().step != ReplacementFailure::Step::sync_folder) {
      file_.reset(::openat(dir_, name_of(kDownloadName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      const auto& failure = finished.error();
      if (failure.step == ReplacementFailure::Step::rename) {
        return Err("install binary: " + os_error_text(failure.errnum));
      }
      return Err(os_error_text(failure.errnum));
    }
    // A failed sync of the folder leaves the new file in place for every reader, so it is not
    // worth failing the install for.
    forget_record();
    return {};
  }

 private:
  void forget_record() { (void)::unlinkat(dir_, name_of(kRecordName).c_str(), 0); }
  void discard() {
    // Under the lock the names are this install's own: nobody else can have replaced them.
    (void)::unlinkat(dir_, name_of(kDownloadName).c_str(), 0);
    forget_record();
  }

  int dir_;
  fs::path folder_;
  UniqueFd file_;
  bool keep_ = false;
  std::uint64_t size_ = 0;  // written or buffered
  Bytes buffer_;
};

// The "daemon-install-progress" events of one install, paced by a ProgressThrottle.
class InstallEvents {
 public:
  InstallEvents(const ProgressSink& sink, const Clock& clock)
      : sink_(sink), throttle_(clock, ProgressThrottle::kPerSecond, kForcedEvents) {}

  // "downloading" with 0 bytes and no total: always sent, as the throttle's first.
  void start() {
    if (throttle_.admit()) emit("downloading");
  }
  // An answer started: the whole file's size if known, and how much of it is already here.
  void announced(std::uint64_t have, std::optional<std::uint64_t> total) {
    received_ = have;
    total_ = total;
  }
  // A piece of the body arrived: an event when the pace allows it.
  void received(std::uint64_t bytes) {
    received_ += bytes;
    if (throttle_.admit()) emit("downloading");
  }
  // The body is whole: its final count, unless the last event already said it.
  void body_done() {
    if (reported_ != std::pair{received_, total_}) forced("downloading");
  }
  // "verified", "installed_binary", "done": sent whatever the pace.
  void stage(std::string_view name) { forced(name); }

 private:
  void forced(std::string_view stage) {
    throttle_.force();
    emit(stage);
  }
  void emit(std::string_view stage) {
    if (stage == "downloading") reported_.emplace(received_, total_);
    if (sink_) sink_(InstallProgress{stage, received_, total_});
  }

  const ProgressSink& sink_;
  ProgressThrottle throttle_;
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> total_;
  // What the last "downloading" event said.
  std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> reported_;
};

// One call's download into the temporary file: the first request, the resumptions, and the
// digest of the whole.
class Download {
 public:
  Download(const InstallRequest& request, const InstallBounds& bounds, const std::stop_token& stop,
           InstallEvents& events, TemporaryDownload& file)
      : request_(request), bounds_(bounds), stop_(stop), events_(events), file_(file) {}

  // The file whole and verified. Errors keep the texts of a single download ("download
  // failed: ...", the checksum mismatch, the disk's own text) and http::kCancelled for a stop;
  // `resumable` then says whether what was fetched is worth keeping.
  Result<void> run() {
    auto have = file_.open();
    if (!have) return Err(have.error());
    record_ = file_.record();
    const bool usable = *have > 0 && record_ && record_->url == request_.download_url &&
                        *have < bounds_.max_bytes && (!record_->total || *have < *record_->total);
    if (!usable) {
      record_.reset();
      if (auto cleared = start_over(); !cleared) return cleared;
    }
    // A kept part is hashed again only once the server agreed to continue it.
    hashed_ = file_.size() == 0;

    const auto deadline = std::chrono::steady_clock::now() + bounds_.total;
    int resumes = 0;
    bool answered = false;  // some answer of this call was taken: a later break is the network's
    for (;;) {
      if (stop_.stop_requested()) return cancelled();
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return failed(timed_out());
      Attempt attempt;
      auto fetched = fetch(left, attempt);
      answered = answered || attempt.answered;
      if (fetched) break;
      if (attempt.disk_error) return Err(*attempt.disk_error);
      if (stop_.stop_requested()) return cancelled();
      if (attempt.start_over) {
        record_.reset();
        if (auto cleared = start_over(); !cleared) return cleared;
        continue;
      }
      if (attempt.refused) return Err("download failed: " + *attempt.refused);
      const std::string error =
          std::chrono::steady_clock::now() >= deadline ? timed_out() : "download failed: " + fetched.error();
      if (!answered || resumes >= bounds_.resumes || file_.size() >= bounds_.max_bytes ||
          std::chrono::steady_clock::now() >= deadline) {
        return failed(error);
      }
      ++resumes;
      // Without a validator the part cannot be continued safely: fetched again whole.
      if (!record_) {
        if (auto cleared = start_over(); !cleared) return cleared;
      }
      pause_unless_stopped(std::min(bounds_.resume_pause, left), stop_);
    }
    if (auto flushed = file_.flush(); !flushed) return Err(flushed.error());
    events_.body_done();

    if (stop_.stop_requested()) return cancelled();
    const std::string digest = hasher_.finish();
    if (digest != ascii_lower(request_.sha256)) {
      return Err("checksum mismatch: expected " + request_.sha256 + ", got " + digest + " \u2014 refusing to install");
    }
    events_.stage("verified");
    return {};
  }

  // Whether the file left by a failed run() is worth keeping for the next call.
  bool resumable() const { return resumable_; }

 private:
  struct Attempt {
    bool answered = false;    // an answer of the file was taken (its head)
    bool start_over = false;  // the answer to a range cannot be used: ask again for the whole
    std::optional<std::string> refused;     // a status or a size this install refuses
    std::optional<std::string> disk_error;  // the temporary file could not be written or read
  };

  Result<void> fetch(std::chrono::milliseconds left, Attempt& attempt) {
    http::ClientOptions options = install_client_options(bounds_);
    options.timeouts.total = left;
    auto client = http::Client::create(options);
    if (!client) return Err("http client: " + client.error());

    const std::uint64_t offset = file_.size();
    const bool ranged = offset > 0 && record_.has_value();
    std::vector<http::Header> headers;
    if (ranged) {
      headers.push_back({"Range", "bytes=" + std::to_string(offset) + "-"});
      headers.push_back({"If-Range", record_->validator});
    }
    const http::Request get{
        .url = request_.download_url,
        .headers = std::move(headers),
        .max_body_bytes = bounds_.max_bytes,
        .on_body_limit = http::BodyLimit::fail,
        .keep_body = false,
        .on_head = [&](const http::ResponseHead& head) -> Result<void> {
          return take_head(head, ranged, offset, attempt);
        },
        .on_chunk = [&](const http::ResponseHead&, std::span<const std::uint8_t> data) -> Result<void> {
          if (file_.size() + data.size() > bounds_.max_bytes) {
            attempt.refused = limit_text(bounds_.max_bytes);
            return Err(*attempt.refused);
          }
          if (auto written = file_.write(data); !written) {
            attempt.disk_error = written.error();
            return written;
          }
          hasher_.update(data);
          events_.received(data.size());
          return {};
        },
        .stop = stop_,
    };
    auto response = client->get(get);
    if (!response) return Err(response.error());
    return {};
  }

  Result<void> take_head(const http::ResponseHead& head, bool ranged, std::uint64_t offset, Attempt& attempt) {
    if (ranged) {
      if (const auto whole = fitting_part(head, offset, *record_)) {
        if (!hashed_) {
          if (auto hashed = file_.hash_prefix(hasher_, offset, stop_); !hashed) {
            if (hashed.error() != http::kCancelled) attempt.disk_error = hashed.error();
            return hashed;
          }
          hashed_ = true;
        }
        attempt.answered = true;
        events_.announced(offset, whole);
        return {};
      }
      if (head.status == 206 || head.status == 416) {
        // Not this file's continuation: asked again for the whole.
        attempt.start_over = true;
        return Err(std::string("the answer to the range request does not continue the file"));
      }
      if (head.status >= 200 && head.status <= 299) {
        // The whole file (a server that ignores ranges, or a new file): what was kept goes.
        if (auto cleared = start_over(); !cleared) {
          attempt.disk_error = cleared.error();
          return cleared;
        }
      }
    }
    if (head.status < 200 || head.status > 299) {
      attempt.refused = status_text(head.status);
      return Err(*attempt.refused);
    }
    if (head.content_length && *head.content_length > bounds_.max_bytes) {
      attempt.refused = limit_text(bounds_.max_bytes) + " (" + std::to_string(*head.content_length) + " announced)";
      return Err(*attempt.refused);
    }
    record_ = ResumeRecord::of_answer(request_.download_url, head);
    if (auto recorded = file_.set_record(record_); !recorded) {
      attempt.disk_error = recorded.error();
      return recorded;
    }
    attempt.answered = true;
    events_.announced(0, head.content_length);
    return {};
  }

  Result<void> start_over() {
    hasher_ = Sha256();
    hashed_ = true;
    if (auto truncated = file_.truncate(); !truncated) return truncated;
    return file_.set_record(std::nullopt);
  }

  std::string timed_out() const {
    return "download failed: request timed out after " + std::to_string(bounds_.total.count()) + " ms";
  }
  Result<void> failed(std::string error) {
    resumable_ = record_.has_value() && file_.size() > 0;
    return Err(std::move(error));
  }
  Result<void> cancelled() {
    resumable_ = record_.has_value() && file_.size() > 0;
    return Err(std::string(http::kCancelled));
  }

  const InstallRequest& request_;
  const InstallBounds& bounds_;
  const std::stop_token& stop_;
  InstallEvents& events_;
  TemporaryDownload& file_;
  std::optional<ResumeRecord> record_;
  Sha256 hasher_;
  bool hashed_ = true;  // the hasher has seen every byte of the file
  bool resumable_ = false;
};

// The executable being replaced, kept as kPreviousName (a second name for the same file) from
// just before the rename until the new one has answered.
class PreviousExecutable {
 public:
  PreviousExecutable(int dir, std::string binary_name) : dir_(dir), binary_(std::move(binary_name)) {}

  // Whether there was one to keep.
  Result<bool> keep() {
    (void)::unlinkat(dir_, name_of(kPreviousName).c_str(), 0);
    if (::linkat(dir_, binary_.c_str(), dir_, name_of(kPreviousName).c_str(), 0) != 0) {
      if (errno == ENOENT) return false;
      return Err(os_error_text(errno));
    }
    kept_ = true;
    return true;
  }
  bool kept() const { return kept_; }

  // Puts it back over the new one.
  Result<void> restore() {
    if (::renameat(dir_, name_of(kPreviousName).c_str(), dir_, binary_.c_str()) != 0) {
      return Err(os_error_text(errno));
    }
    kept_ = false;
    (void)::fsync(dir_);
    return {};
  }

  void forget() {
    if (kept_) (void)::unlinkat(dir_, name_of(kPreviousName).c_str(), 0);
    kept_ = false;
  }

 private:
  int dir_;
  std::string binary_;
  bool kept_ = false;
};

// `binary version`, captured, within `limit` and never cut short by a quit (the trial decides
// whether the old executable comes back): its standard output trimmed, or why it gave none.
Result<std::string> probe_daemon_version(const Host& host, const fs::path& binary, std::chrono::milliseconds limit) {
  auto ran = host.runner.run_captured(
      ProcessCall{.argv = {binary.native(), "version"}, .environment = host.env(), .timeout = limit});
  if (!ran) return Err("asking its version failed: " + ran.error());
  if (!ran->status.success()) {
    std::string why = "asking its version failed: " + ran->status.describe();
    const std::string err = utf8::lossy(
        std::string_view(reinterpret_cast<const char*>(ran->err.data()), std::min<std::size_t>(ran->err.size(), 200)));
    const auto said = utf8::trim_white_space(err);
    if (!said.empty()) why += ": " + std::string(said.substr(0, said.find('\n')));
    return Err(why);
  }
  const std::string out(reinterpret_cast<const char*>(ran->out.data()), ran->out.size());
  return std::string(utf8::trim_white_space(utf8::lossy(out)));
}

}  // namespace

Json InstallProgress::to_json() const {
  Json json = Json::object();
  json["stage"] = stage;
  json["downloaded_bytes"] = downloaded_bytes;
  json["total_bytes"] = total_bytes ? Json(*total_bytes) : Json(nullptr);
  return json;
}

http::ClientOptions install_client_options(const InstallBounds& bounds) {
  return http::ClientOptions{.timeouts = {.connect = bounds.connect, .total = bounds.total}, .max_redirects = 10};
}

Result<void> install_executable(const fs::path& bin_dir, const fs::path& binary, ByteView bytes) {
  LockedFolder folder;
  if (auto locked = folder.lock(bin_dir, {}); !locked) return locked;
  TemporaryDownload file(folder.fd(), bin_dir);
  if (auto opened = file.open(); !opened) return Err(opened.error());
  if (auto truncated = file.truncate(); !truncated) return truncated;
  if (auto forgotten = file.set_record(std::nullopt); !forgotten) return forgotten;
  if (auto written = file.write(bytes); !written) return written;
  return file.install(binary);
}

std::optional<std::string> query_daemon_version(const Host& host, const fs::path& binary,
                                                std::chrono::milliseconds limit) {
  auto ran = host.runner.run_captured(
      ProcessCall{.argv = {binary.native(), "version"}, .environment = host.env(), .timeout = limit, .stop = host.stop});
  if (!ran || !ran->status.success()) return std::nullopt;
  const std::string out(reinterpret_cast<const char*>(ran->out.data()), ran->out.size());
  return std::string(utf8::trim_white_space(utf8::lossy(out)));
}

Result<std::string> install_or_update_daemon(const Host& host, const InstallRequest& request,
                                             const ProgressSink& progress, const InstallBounds& bounds,
                                             std::stop_token stop) {
  InstallEvents events(progress, host.clock);
  events.start();

  if (auto client = http::Client::create(install_client_options(bounds)); !client) {
    return Err("http client: " + client.error());
  }
  if (auto ready = initialize_sha256(); !ready) return Err(ready.error());

  // The folders come first so that the body has somewhere to go as it arrives.
  const Environment env = host.env();
  for (const auto& folder : {daemon_paths::bin_dir(env), daemon_paths::log_dir(env), daemon_paths::launch_agents_dir(env)}) {
    if (auto created = create_folder(folder); !created) return Err(created.error());
  }
  const auto logs = daemon_paths::log_dir(env);
  for (const char* name : {"agentd.out.log", "agentd.err.log"}) {
    if (auto created = create_log_file(*logs / name); !created) return Err(created.error());
  }
  const auto bin = daemon_paths::bin_dir(env);
  const auto binary = daemon_paths::binary_path(env);
  if (!binary) return Err(binary.error());

  LockedFolder folder;
  if (auto locked = folder.lock(*bin, stop); !locked) return Err(locked.error());
  TemporaryDownload file(folder.fd(), *bin);
  Download download(request, bounds, stop, events, file);
  if (auto fetched = download.run(); !fetched) {
    if (download.resumable()) file.keep();
    return Err(fetched.error());
  }
  // The last moment a cancellation installs nothing.
  if (stop.stop_requested()) return Err(std::string(http::kCancelled));

  PreviousExecutable previous(folder.fd(), binary->filename().native());
  if (auto kept = previous.keep(); !kept) return Err(kept.error());
  if (auto installed = file.install(*binary); !installed) {
    previous.forget();
    return Err(installed.error());
  }
  events.stage("installed_binary");

  auto unchanged = write_launchd_plist(env);
  if (!unchanged) {
    // Nothing was started: the old executable goes back to where it was, for the next start.
    if (previous.kept()) (void)previous.restore();
    return Err(unchanged.error());
  }
  if (request.defer_restart && *unchanged && launch_agent_loaded(host)) {
    // The running daemon keeps the old executable until it is next started: nothing to try.
    previous.forget();
    events.stage("done");
    return query_daemon_version(host, *binary, bounds.version_query).value_or(std::string());
  }

  auto trial = [&]() -> Result<std::string> {
    if (auto registered = register_launch_agent(host, *unchanged); !registered) return Err(registered.error());
    return probe_daemon_version(host, *binary, bounds.version_query);
  }();
  if (trial) {
    previous.forget();
    events.stage("done");
    return *trial;
  }
  if (!previous.kept()) return Err("the new agent did not start: " + trial.error());
  if (auto restored = previous.restore(); !restored) {
    return Err("the new agent did not start: " + trial.error() + "; putting the previous one back failed: " +
               restored.error());
  }
  // Restarted when still loaded, loaded again otherwise.
  std::string kept = "kept the previous agent: the new one did not start: " + trial.error();
  if (auto started = register_launch_agent(host, true); !started) {
    kept += "; starting the previous one again failed: " + started.error();
  }
  return Err(kept);
}

}  // namespace tessaline::daemon_manager
