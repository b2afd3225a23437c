#include "support/resumable_download.h"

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
#include <vector>

#include "support/json.h"
#include "support/text.h"

namespace tessaline::resumable {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxRecordBytes = 64 * 1024;
// Pieces of the body are gathered up to this size before they are written: a fast download
// hands over pieces of 16 KiB, and one write each would be thousands of system calls a second.
constexpr std::size_t kWriteBuffer = 256 * 1024;
// How much of a kept part is read at a time to hash it again, between looks at the stop.
constexpr std::size_t kRehashBlock = 1024 * 1024;
// How often a waiting caller looks at the lock again when it may be cancelled meanwhile.
constexpr std::chrono::milliseconds kLockRetry{20};

Json record_json(const ResumeRecord& record) {
  Json json = Json::object();
  json["url"] = record.url;
  json["validator_header"] = record.validator_header;
  json["validator"] = record.validator;
  json["total_bytes"] = record.total ? Json(*record.total) : Json(nullptr);
  return json;
}

// Anything unexpected reads as no record: the download then starts over.
std::optional<ResumeRecord> parse_record(std::string_view text) {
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
std::optional<ResumeRecord> record_of_answer(const std::string& url, const http::ResponseHead& head) {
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

std::string limit_text(std::uint64_t limit) {
  return "response body exceeds the limit of " + std::to_string(limit) + " bytes";
}

}  // namespace

void pause_unless_stopped(std::chrono::milliseconds duration, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock hold(mutex);
  (void)wake.wait_for(hold, stop, duration, [] { return false; });
}

// flock() cannot be woken by a stop, so a caller that may be cancelled waits for the lock a
// little at a time.
Result<void> LockedFolder::lock(const fs::path& folder, const std::stop_token& stop) {
  dir_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_) return Err(os_error_text(errno));
  const int dir = dir_.get();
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

PartialFile::PartialFile(int dir, fs::path folder, PartialNames names, mode_t mode)
    : dir_(dir), folder_(std::move(folder)), names_(std::move(names)), mode_(mode) {}

PartialFile::~PartialFile() {
  if (file_ && !keep_) discard();
}

Result<std::uint64_t> PartialFile::open() {
  file_.reset(::openat(dir_, names_.file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode_));
  if (!file_) return Err(os_error_text(errno));
  struct stat info {};
  if (::fstat(file_.get(), &info) != 0) return Err(os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return Err(os_error_text(EINVAL));
  if ((info.st_mode & 07777) != mode_ && ::fchmod(file_.get(), mode_) != 0) return Err(os_error_text(errno));
  if (::lseek(file_.get(), 0, SEEK_END) < 0) return Err(os_error_text(errno));
  size_ = static_cast<std::uint64_t>(info.st_size);
  buffer_.reserve(kWriteBuffer);
  return size_;
}

std::optional<ResumeRecord> PartialFile::record() const {
  const UniqueFd fd(::openat(dir_, names_.record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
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
  return parse_record(text);
}

Result<void> PartialFile::set_record(const std::optional<ResumeRecord>& record) {
  if (!record) {
    forget_record();
    return {};
  }
  // Written beside the file through a temporary name and a rename, like every small record.
  return atomic_replace(folder_ / names_.record, byte_view(record_json(*record).dump()), 0600);
}

Result<void> PartialFile::truncate() {
  buffer_.clear();
  if (::ftruncate(file_.get(), 0) != 0) return Err(os_error_text(errno));
  if (::lseek(file_.get(), 0, SEEK_SET) < 0) return Err(os_error_text(errno));
  size_ = 0;
  return {};
}

Result<void> PartialFile::write(ByteView bytes) {
  size_ += bytes.size();
  if (buffer_.size() + bytes.size() > kWriteBuffer) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  if (bytes.size() >= kWriteBuffer) return write_all(file_.get(), bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

Result<void> PartialFile::flush() {
  if (buffer_.empty()) return {};
  auto written = write_all(file_.get(), buffer_);
  buffer_.clear();
  return written;
}

Result<void> PartialFile::hash_prefix(Sha256& hasher, std::uint64_t length, const std::stop_token& stop) {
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

void PartialFile::keep() {
  (void)flush();
  keep_ = true;
}

tl::expected<void, ReplacementFailure> PartialFile::replace(const fs::path& target, mode_t mode) {
  if (auto flushed = flush(); !flushed) {
    return tl::unexpected(ReplacementFailure{ReplacementFailure::Step::sync, EIO});
  }
  auto finished = finish_replacement(std::move(file_), dir_, names_.file, target, mode);
  if (!finished && finished.error().step != ReplacementFailure::Step::sync_folder) {
    file_.reset(::openat(dir_, names_.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    return finished;
  }
  // A failed sync of the folder leaves the new file in place for every reader, so it is not
  // worth failing for.
  forget_record();
  return {};
}

void PartialFile::forget_record() { (void)::unlinkat(dir_, names_.record.c_str(), 0); }

void PartialFile::discard() {
  // Under the lock the names are this caller's own: nobody else can have replaced them.
  (void)::unlinkat(dir_, names_.file.c_str(), 0);
  forget_record();
}

struct ResumableDownload::Attempt {
  bool answered = false;    // an answer of the file was taken (its head)
  bool start_over = false;  // the answer to a range cannot be used: ask again for the whole
  std::optional<std::string> refused;     // a status or a size that is refused
  std::optional<std::string> disk_error;  // the file could not be written or read
};

ResumableDownload::ResumableDownload(std::string url, const Options& options, const std::stop_token& stop,
                                     const Observer& observer, PartialFile& file)
    : url_(std::move(url)), options_(options), stop_(stop), observer_(observer), file_(file) {}

Result<std::string> ResumableDownload::run() {
  auto have = file_.open();
  if (!have) return Err(have.error());
  record_ = file_.record();
  const bool usable = *have > 0 && record_ && record_->url == url_ && *have < options_.max_bytes &&
                      (!record_->total || *have < *record_->total);
  if (!usable) {
    record_.reset();
    if (auto cleared = start_over(); !cleared) return Err(cleared.error());
  }
  // A kept part is hashed again only once the server agreed to continue it.
  hashed_ = file_.size() == 0;

  using SteadyClock = std::chrono::steady_clock;
  const bool bounded = options_.total.has_value();
  const SteadyClock::time_point deadline =
      bounded ? SteadyClock::now() + *options_.total : SteadyClock::time_point::max();
  const auto past_deadline = [&] { return bounded && SteadyClock::now() >= deadline; };
  int resumes = 0;
  bool answered = false;  // some answer of this call was taken: a later break is the network's
  for (;;) {
    if (stop_.stop_requested()) return failed(std::string(http::kCancelled));
    std::optional<std::chrono::milliseconds> left;
    if (bounded) {
      left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left->count() <= 0) return failed(timed_out());
    }
    Attempt attempt;
    auto fetched = fetch(left, attempt);
    answered = answered || attempt.answered;
    if (fetched) break;
    if (attempt.disk_error) return Err(*attempt.disk_error);
    if (stop_.stop_requested()) return failed(std::string(http::kCancelled));
    if (attempt.start_over) {
      record_.reset();
      if (auto cleared = start_over(); !cleared) return Err(cleared.error());
      continue;
    }
    if (attempt.refused) return Err(options_.failure_prefix + *attempt.refused);
    const std::string error = past_deadline() ? timed_out() : options_.failure_prefix + fetched.error();
    if (!answered || resumes >= options_.resumes || file_.size() >= options_.max_bytes || past_deadline()) {
      return failed(error);
    }
    ++resumes;
    // Without a validator the part cannot be continued safely: fetched again whole.
    if (!record_) {
      if (auto cleared = start_over(); !cleared) return Err(cleared.error());
    }
    pause_unless_stopped(left ? std::min(options_.resume_pause, *left) : options_.resume_pause, stop_);
  }
  if (auto flushed = file_.flush(); !flushed) return Err(flushed.error());
  if (stop_.stop_requested()) return failed(std::string(http::kCancelled));
  return hasher_.finish();
}

Result<void> ResumableDownload::fetch(std::optional<std::chrono::milliseconds> left, Attempt& attempt) {
  http::ClientOptions options = options_.client;
  if (left) options.timeouts.total = left;
  auto client = http::Client::create(options);
  if (!client) return Err(options_.client_prefix + client.error());

  const std::uint64_t offset = file_.size();
  const bool ranged = offset > 0 && record_.has_value();
  std::vector<http::Header> headers;
  if (ranged) {
    headers.push_back({"Range", "bytes=" + std::to_string(offset) + "-"});
    headers.push_back({"If-Range", record_->validator});
  }
  // Under truncation the body stops where the file would pass the bound; otherwise a body
  // that would is refused.
  const std::uint64_t room = options_.max_bytes - std::min(offset, options_.max_bytes);
  const http::Request get{
      .url = url_,
      .headers = std::move(headers),
      .max_body_bytes = options_.truncate_at_limit ? room : options_.max_bytes,
      .on_body_limit = options_.truncate_at_limit ? http::BodyLimit::truncate : http::BodyLimit::fail,
      .keep_body = false,
      .on_head = [&](const http::ResponseHead& head) -> Result<void> {
        return take_head(head, ranged, offset, attempt);
      },
      .on_chunk = [&](const http::ResponseHead&, std::span<const std::uint8_t> data) -> Result<void> {
        if (file_.size() + data.size() > options_.max_bytes) {
          attempt.refused = limit_text(options_.max_bytes);
          return Err(*attempt.refused);
        }
        if (auto written = file_.write(data); !written) {
          attempt.disk_error = written.error();
          return written;
        }
        hasher_.update(data);
        if (observer_.received) observer_.received(data.size());
        return {};
      },
      .stop = stop_,
  };
  auto response = client->get(get);
  if (!response) return Err(response.error());
  return {};
}

Result<void> ResumableDownload::take_head(const http::ResponseHead& head, bool ranged, std::uint64_t offset,
                                          Attempt& attempt) {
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
      if (observer_.announced) observer_.announced(offset, whole);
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
    attempt.refused = options_.describe_status ? options_.describe_status(head.status)
                                               : "HTTP " + std::to_string(head.status);
    return Err(*attempt.refused);
  }
  if (!options_.truncate_at_limit && head.content_length && *head.content_length > options_.max_bytes) {
    attempt.refused =
        limit_text(options_.max_bytes) + " (" + std::to_string(*head.content_length) + " announced)";
    return Err(*attempt.refused);
  }
  record_ = record_of_answer(url_, head);
  if (auto recorded = file_.set_record(record_); !recorded) {
    attempt.disk_error = recorded.error();
    return recorded;
  }
  attempt.answered = true;
  if (observer_.announced) observer_.announced(0, head.content_length);
  return {};
}

Result<void> ResumableDownload::start_over() {
  hasher_ = Sha256();
  hashed_ = true;
  if (auto truncated = file_.truncate(); !truncated) return truncated;
  return file_.set_record(std::nullopt);
}

std::string ResumableDownload::timed_out() const {
  return options_.failure_prefix + "request timed out after " + std::to_string(options_.total->count()) + " ms";
}

Result<std::string> ResumableDownload::failed(std::string error) {
  resumable_ = record_.has_value() && file_.size() > 0;
  return Err(std::move(error));
}

}  // namespace tessaline::resumable
