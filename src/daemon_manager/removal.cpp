#include "daemon_manager/removal.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "daemon_manager/launchctl.h"
#include "daemon_manager/pairing.h"
#include "daemon_manager/paths.h"
#include "support/utf8.h"

namespace tessaline::daemon_manager {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

// What an install leaves in the bin folder besides the executable (see installer.cpp).
constexpr std::string_view kInstallLeftovers[] = {"tessaline-agentd.previous", "tessaline-agentd.download",
                                                  "tessaline-agentd.download.json"};

// How long the job may take to leave launchd after its bootout, as a registration waits.
constexpr int kUnloadChecks = 10;
constexpr milliseconds kUnloadPause{100};

Result<void> delete_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(path.native() + ": " + os_error_text(errno));
  return {};
}

// A folder of ours that nothing else is in any more; one that still holds something (a file
// the user put there) stays without complaint.
void delete_folder_if_empty(const fs::path& path) { (void)::rmdir(path.c_str()); }

Result<void> stop_and_unload(const Host& host) {
  if (!launch_agent_loaded(host)) return {};
  const Environment env = host.env();
  auto uid = current_uid(host);
  if (!uid) return Err(uid.error());
  const std::string target = "gui/" + *uid + "/" + daemon_paths::launchd_label(env);
  auto ran = host.runner.run_captured(ProcessCall{.argv = {"launchctl", "bootout", target}, .environment = env});
  if (!ran) return Err("launchctl bootout: " + ran.error());
  // A bootout that fails while the job goes anyway (it was ending already) is fine; the check
  // below is what counts.
  for (int check = 0; check < kUnloadChecks; ++check) {
    if (!launch_agent_loaded(host)) return {};
    host.pause(kUnloadPause);
  }
  if (!launch_agent_loaded(host)) return {};
  if (ran->status.success()) return Err(std::string("it is still loaded after launchctl bootout"));
  const std::string err =
      utf8::lossy(std::string_view(reinterpret_cast<const char*>(ran->err.data()), ran->err.size()));
  return Err("launchctl bootout failed: " + std::string(utf8::trim_white_space(err)));
}

Result<void> delete_definition(const Host& host) {
  auto plist = daemon_paths::plist_path(host.env());
  if (!plist) return Err(plist.error());
  return delete_file(*plist);
}

Result<void> delete_executable(const Host& host) {
  auto bin = daemon_paths::bin_dir(host.env());
  if (!bin) return Err(bin.error());
  if (auto gone = delete_file(*bin / daemon_paths::kExecutableName); !gone) return gone;
  for (const auto name : kInstallLeftovers) {
    if (auto gone = delete_file(*bin / name); !gone) return gone;
  }
  delete_folder_if_empty(*bin);
  return {};
}

Result<void> delete_token(const Host& host) {
  // Where pairing put it: with the override the credential store was never used.
  if (const auto token_file = token_file_path(host.env())) return delete_file(*token_file);
  return host.credentials.remove_all(kCredentialService);
}

Result<void> delete_configuration(const Host& host) {
  const Environment env = host.env();
  auto config = daemon_paths::agentd_config_path(env);
  if (!config) return Err(config.error());
  if (auto gone = delete_file(*config); !gone) return gone;
  if (auto support = daemon_paths::app_support_dir(env)) delete_folder_if_empty(*support);
  return {};
}

Result<void> delete_logs(const Host& host) {
  auto logs = daemon_paths::log_dir(host.env());
  if (!logs) return Err(logs.error());
  std::error_code error;
  // remove_all deletes links themselves, never what they point to.
  fs::remove_all(*logs, error);
  if (error) return Err(logs->native() + ": " + os_error_text(error.value()));
  return {};
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

Result<void> remove_daemon(const Host& host, const RemovalRequest& request) {
  struct Step {
    std::string name;
    std::function<Result<void>(const Host&)> run;
  };
  std::vector<Step> steps = {
      {"stop and unload the agent", stop_and_unload},
      {"delete its LaunchAgent definition", delete_definition},
      {"delete its executable", delete_executable},
      {"delete its token", delete_token},
      {"delete agentd.json", delete_configuration},
  };
  if (!request.keep_logs) steps.push_back({"delete its logs", delete_logs});

  std::vector<std::string> done;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto result = steps[i].run(host);
    if (result) {
      done.push_back(steps[i].name);
      continue;
    }
    std::string message = steps[i].name + " failed: " + result.error();
    if (!done.empty()) message += "; done before it: " + joined(done);
    std::vector<std::string> left;
    for (std::size_t j = i + 1; j < steps.size(); ++j) left.push_back(steps[j].name);
    if (!left.empty()) message += "; left as it was: " + joined(left);
    return Err(std::move(message));
  }
  return {};
}

}  // namespace tessaline::daemon_manager
