#include "daemon_manager/installer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
// Pieces of the body are gathered up to this size before they are written: a fast download
// hands over pieces of 16 KiB, and one write each would be thousands of system calls a second.
constexpr std::size_t kWriteBuffer = 256 * 1024;
// How often a waiting install looks at the lock again when it may be cancelled meanwhile.
constexpr std::chrono::milliseconds kLockRetry{20};
// The events sent whatever the pace at the end of an install: the last "downloading",
// "verified", "installed_binary" and "done".
constexpr unsigned kForcedEvents = 4;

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
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock hold(mutex);
  for (;;) {
    if (stop.stop_requested()) return Err(std::string(http::kCancelled));
    if (::flock(dir, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK && errno != EINTR) return Err(os_error_text(errno));
    // Returns early when the stop comes.
    (void)wake.wait_for(hold, stop, kLockRetry, [] { return false; });
  }
}

// The temporary file of one install inside the locked bin folder. The lock lasts as long as
// the object; so does the temporary file, unless it was renamed into place.
class LockedDownload {
 public:
  LockedDownload() = default;
  LockedDownload(const LockedDownload&) = delete;
  LockedDownload& operator=(const LockedDownload&) = delete;
  ~LockedDownload() {
    // Under the lock the name is this install's own: nobody else can have replaced it.
    if (created_) (void)::unlinkat(dir_.get(), std::string(kDownloadName).c_str(), 0);
  }

  // Opens and locks `bin_dir`, then creates the temporary file (truncating one a crashed
  // install left). Errors: the I/O error text, or http::kCancelled.
  Result<void> start(const fs::path& bin_dir, const std::stop_token& stop) {
    dir_.reset(::open(bin_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_) return Err(os_error_text(errno));
    if (auto locked = lock_folder(dir_.get(), stop); !locked) return locked;
    // Created owner-only and widened once whole and verified, so nobody runs a half-written
    // file; never through a link planted under the temporary name.
    file_.reset(::openat(dir_.get(), std::string(kDownloadName).c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700));
    if (!file_) return Err(os_error_text(errno));
    created_ = true;
    buffer_.reserve(kWriteBuffer);
    return {};
  }

  Result<void> write(ByteView bytes) {
    if (buffer_.size() + bytes.size() > kWriteBuffer) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    if (bytes.size() >= kWriteBuffer) return write_all(file_.get(), bytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }

  // Makes the file 0755 and renames it over `binary` (which lies in the locked folder) the way
  // every replaced file is: synced first, the folder synced after.
  Result<void> install(const fs::path& binary) {
    if (auto flushed = flush(); !flushed) return flushed;
    struct stat info {};
    if (::fstat(file_.get(), &info) != 0) return Err(os_error_text(errno));
    auto finished =
        finish_replacement(std::move(file_), dir_.get(), std::string(kDownloadName), binary.filename(), 0755);
    if (!finished) {
      const auto& failure = finished.error();
      // The rename is durable only once the folder is synced; a failure there leaves the new
      // file in place for every reader, so it is not worth failing the install for.
      if (failure.step == ReplacementFailure::Step::sync_folder) {
        created_ = false;
        return {};
      }
      if (failure.step == ReplacementFailure::Step::rename) {
        return Err("install binary: " + os_error_text(failure.errnum));
      }
      return Err(os_error_text(failure.errnum));
    }
    created_ = false;
    return {};
  }

 private:
  Result<void> flush() {
    if (buffer_.empty()) return {};
    auto written = write_all(file_.get(), buffer_);
    buffer_.clear();
    return written;
  }

  UniqueFd dir_;
  UniqueFd file_;
  bool created_ = false;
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
  void announced(std::optional<std::uint64_t> total) { total_ = total; }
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

// Downloads request.download_url into the locked bin folder, checks its digest and renames it
// over `binary`. The lock and the temporary file last as long as this call.
Result<void> download_into_place(const http::Client& client, const InstallRequest& request, const fs::path& bin,
                                 const fs::path& binary, const InstallBounds& bounds, const std::stop_token& stop,
                                 InstallEvents& events) {
  if (auto ready = initialize_sha256(); !ready) return Err(ready.error());
  LockedDownload download;
  if (auto started = download.start(bin, stop); !started) {
    if (started.error() == http::kCancelled) return Err("download failed: " + started.error());
    return started;
  }

  Sha256 hasher;
  // A failed write of the temporary file is the disk's error, not the download's.
  std::optional<std::string> write_error;
  const http::Request get{
      .url = request.download_url,
      .max_body_bytes = bounds.max_bytes,
      .on_body_limit = http::BodyLimit::fail,
      .keep_body = false,
      .on_head = [&](const http::ResponseHead& head) -> Result<void> {
        if (head.status < 200 || head.status > 299) return Err(status_text(head.status));
        events.announced(head.content_length);
        return {};
      },
      .on_chunk = [&](const http::ResponseHead&, std::span<const std::uint8_t> data) -> Result<void> {
        if (auto written = download.write(data); !written) {
          write_error = written.error();
          return written;
        }
        hasher.update(data);
        events.received(data.size());
        return {};
      },
      .stop = stop,
  };
  if (auto response = client.get(get); !response) {
    if (write_error) return Err(*write_error);
    return Err("download failed: " + response.error());
  }
  events.body_done();

  const std::string digest = hasher.finish();
  if (digest != ascii_lower(request.sha256)) {
    return Err("checksum mismatch: expected " + request.sha256 + ", got " + digest + " \u2014 refusing to install");
  }
  events.stage("verified");
  return download.install(binary);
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
  LockedDownload download;
  if (auto started = download.start(bin_dir, {}); !started) return started;
  if (auto written = download.write(bytes); !written) return written;
  return download.install(binary);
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

  auto client = http::Client::create(install_client_options(bounds));
  if (!client) return Err("http client: " + client.error());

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
  if (auto installed = download_into_place(*client, request, *bin, *binary, bounds, stop, events); !installed) {
    return Err(installed.error());
  }
  events.stage("installed_binary");

  auto unchanged = write_launchd_plist(env);
  if (!unchanged) return Err(unchanged.error());
  const bool keep_running = request.defer_restart && *unchanged && launch_agent_loaded(host);
  if (!keep_running) {
    if (auto registered = register_launch_agent(host, *unchanged); !registered) return Err(registered.error());
  }
  events.stage("done");
  return query_daemon_version(host, *binary, bounds.version_query).value_or(std::string());
}

}  // namespace tessaline::daemon_manager
