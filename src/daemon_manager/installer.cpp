#include "daemon_manager/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "daemon_manager/launch_agent.h"
#include "daemon_manager/launchctl.h"
#include "daemon_manager/paths.h"
#include "support/files.h"
#include "support/json.h"
#include "support/progress_throttle.h"
#include "support/resumable_download.h"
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

// Where the download goes: the bin folder, locked for the whole install.
resumable::PartialFile download_file(const resumable::LockedFolder& folder, const fs::path& bin_dir) {
  // Nobody runs a half-written file: widened only once whole and verified.
  return resumable::PartialFile(folder.fd(), bin_dir,
                                {.file = std::string(kDownloadName), .record = std::string(kRecordName)}, 0700);
}

resumable::Options download_options(const InstallBounds& bounds) {
  return resumable::Options{
      .client = install_client_options(bounds),
      .total = bounds.total,
      .max_bytes = bounds.max_bytes,
      .truncate_at_limit = false,
      .resumes = bounds.resumes,
      .resume_pause = bounds.resume_pause,
      .failure_prefix = "download failed: ",
      .client_prefix = "http client: ",
      .describe_status = status_text,
  };
}

// Makes the downloaded file 0755 and renames it over `binary` (which lies in the locked
// folder), in the texts of an install.
Result<void> put_in_place(resumable::PartialFile& file, const fs::path& binary) {
  auto replaced = file.replace(binary.filename(), 0755);
  if (replaced) return {};
  if (replaced.error().step == ReplacementFailure::Step::rename) {
    return Err("install binary: " + os_error_text(replaced.error().errnum));
  }
  return Err(os_error_text(replaced.error().errnum));
}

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
  resumable::LockedFolder folder;
  if (auto locked = folder.lock(bin_dir, {}); !locked) return locked;
  auto file = download_file(folder, bin_dir);
  if (auto opened = file.open(); !opened) return Err(opened.error());
  if (auto truncated = file.truncate(); !truncated) return truncated;
  if (auto forgotten = file.set_record(std::nullopt); !forgotten) return forgotten;
  if (auto written = file.write(bytes); !written) return written;
  return put_in_place(file, binary);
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

  resumable::LockedFolder folder;
  if (auto locked = folder.lock(*bin, stop); !locked) return Err(locked.error());
  auto file = download_file(folder, *bin);
  const resumable::Options options = download_options(bounds);
  const resumable::Observer observer{
      .announced = [&](std::uint64_t have, std::optional<std::uint64_t> total) { events.announced(have, total); },
      .received = [&](std::uint64_t bytes) { events.received(bytes); },
  };
  resumable::ResumableDownload download(request.download_url, options, stop, observer, file);
  auto digest = download.run();
  if (!digest) {
    if (download.resumable()) file.keep();
    return Err(digest.error());
  }
  events.body_done();
  if (*digest != ascii_lower(request.sha256)) {
    return Err("checksum mismatch: expected " + request.sha256 + ", got " + *digest + " \u2014 refusing to install");
  }
  events.stage("verified");
  // The last moment a cancellation installs nothing.
  if (stop.stop_requested()) return Err(std::string(http::kCancelled));

  PreviousExecutable previous(folder.fd(), binary->filename().native());
  if (auto kept = previous.keep(); !kept) return Err(kept.error());
  if (auto installed = put_in_place(file, *binary); !installed) {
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
