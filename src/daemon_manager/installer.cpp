#include "daemon_manager/installer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "daemon_manager/launch_agent.h"
#include "daemon_manager/launchctl.h"
#include "daemon_manager/paths.h"
#include "support/json.h"
#include "support/sha256.h"
#include "support/text.h"
#include "support/unique_fd.h"
#include "support/utf8.h"

namespace tessaline::daemon_manager {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDownloadName = "tessaline-agentd.download";

Result<void> create_folder(const Result<fs::path>& folder) {
  if (!folder) return Err(folder.error());
  std::error_code error;
  fs::create_directories(*folder, error);
  if (error) return Err(os_error_text(error.value()));
  return {};
}

Result<void> write_all(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Err(os_error_text(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

std::string status_text(int status) {
  const auto phrase = http::reason_phrase(status);
  return "HTTP " + std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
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
  UniqueFd dir(::open(bin_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Err(os_error_text(errno));
  while (::flock(dir.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Err(os_error_text(errno));
  }

  // Created owner-only and widened once whole, so nobody runs a half-written file; never
  // through a link planted under the temporary name.
  UniqueFd file(::openat(dir.get(), std::string(kDownloadName).c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (!file) return Err(os_error_text(errno));
  if (auto written = write_all(file.get(), bytes); !written) return written;
  if (::fsync(file.get()) != 0) return Err(os_error_text(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return Err(os_error_text(errno));
  if (::fchmod(file.get(), 0755) != 0) return Err(os_error_text(errno));
  if (::close(file.release()) != 0) return Err(os_error_text(errno));

  if (::renameat(dir.get(), std::string(kDownloadName).c_str(), AT_FDCWD, binary.c_str()) != 0) {
    return Err("install binary: " + os_error_text(errno));
  }
  // The rename is durable only once the folder is synced; a failure here leaves the new file
  // in place for every reader, so it is not worth failing the install for.
  (void)::fsync(dir.get());
  return {};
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
                                             const ProgressSink& progress, const InstallBounds& bounds) {
  const auto emit = [&](std::string_view stage, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    if (progress) progress(InstallProgress{stage, downloaded, total});
  };
  emit("downloading", 0, std::nullopt);

  auto client = http::Client::create(install_client_options(bounds));
  if (!client) return Err("http client: " + client.error());

  Bytes buffer;
  Sha256 hasher;
  std::optional<std::uint64_t> total;
  http::Request get{
      .url = request.download_url,
      .max_body_bytes = bounds.max_bytes,
      .on_body_limit = http::BodyLimit::fail,
      .keep_body = false,
      .on_head = [&](const http::ResponseHead& head) -> Result<void> {
        if (head.status < 200 || head.status > 299) {
          return Err(status_text(head.status));
        }
        total = head.content_length;
        if (total && *total <= bounds.max_bytes) buffer.reserve(*total);
        return {};
      },
      .on_chunk = [&](const http::ResponseHead&, std::span<const std::uint8_t> data) -> Result<void> {
        hasher.update(data);
        buffer.insert(buffer.end(), data.begin(), data.end());
        emit("downloading", buffer.size(), total);
        return {};
      },
  };
  if (auto response = client->get(get); !response) return Err("download failed: " + response.error());

  const std::string digest = hasher.finish();
  if (digest != ascii_lower(request.sha256)) {
    return Err("checksum mismatch: expected " + request.sha256 + ", got " + digest + " \u2014 refusing to install");
  }
  emit("verified", buffer.size(), total);

  const Environment env = host.env();
  for (const auto& folder : {daemon_paths::bin_dir(env), daemon_paths::log_dir(env), daemon_paths::launch_agents_dir(env)}) {
    if (auto created = create_folder(folder); !created) return Err(created.error());
  }
  const auto bin = daemon_paths::bin_dir(env);
  const auto binary = daemon_paths::binary_path(env);
  if (!binary) return Err(binary.error());
  if (auto installed = install_executable(*bin, *binary, buffer); !installed) return Err(installed.error());
  emit("installed_binary", buffer.size(), total);
  const std::uint64_t size = buffer.size();
  Bytes().swap(buffer);  // the launchctl steps and the version query need none of it

  auto unchanged = write_launchd_plist(env);
  if (!unchanged) return Err(unchanged.error());
  const bool keep_running = request.defer_restart && *unchanged && launch_agent_loaded(host);
  if (!keep_running) {
    if (auto registered = register_launch_agent(host, *unchanged); !registered) return Err(registered.error());
  }
  emit("done", size, total);
  return query_daemon_version(host, *binary, bounds.version_query).value_or(std::string());
}

}  // namespace tessaline::daemon_manager
