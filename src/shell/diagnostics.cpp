/*
 * Builds the plain-text support report in two stages. gather_diagnostics reads this run's facts
 * into a DiagnosticsFacts whose parts are already text: the status check, login items, paths,
 * resolved settings, agentd.json and recent log problems. render_diagnostics lays those facts out
 * and scrubs them. known_secrets supplies the exact texts that render_diagnostics removes, read
 * from the token file and the credential store. Gathering and reading the secrets both read files,
 * and gathering also runs the status check.
 */
#include "shell/diagnostics.h"

#include <sys/utsname.h>

#include "config/desktop_config.h"
#include "config/origins.h"
#include "daemon_manager/agentd_config.h"
#include "daemon_manager/pairing.h"
#include "daemon_manager/paths.h"
#include "daemon_manager/status.h"
#include "frontend_cache/activation.h"
#include "support/files.h"
#include "support/json.h"
#include "support/log.h"
#include "support/redact.h"

namespace tessaline {
namespace {

// A token file is a token, never more than a few kilobytes.
constexpr std::size_t kTokenFileLimit = 64 * 1024;

// A path that could not be found shows its error text in its place, so the line still appears in
// the report.
std::string path_text(const Result<std::filesystem::path>& path) { return path ? path->native() : path.error(); }

std::string optional_text(const std::optional<std::string>& value) { return value ? *value : "(not set)"; }

// Falls back to "unknown system" when uname fails. The desktop and session parts come from the XDG
// variables and read "unknown" when a variable is unset.
std::string platform_text(const Environment& env) {
  std::string text;
  struct utsname name {};
  if (::uname(&name) == 0) {
    text = std::string(name.sysname) + " " + name.release + " " + name.machine;
  } else {
    text = "unknown system";
  }
  text += "; desktop " + env.get("XDG_CURRENT_DESKTOP").value_or("unknown");
  text += "; session " + env.get("XDG_SESSION_TYPE").value_or("unknown");
  return text;
}

void append_section(std::string& out, std::string_view title) {
  out += '\n';
  out += title;
  out += '\n';
}

}  // namespace

// Only settings values and recent problems go through redact_secrets; every other line stays as
// gathered. The final scrub_secrets over the whole text is what removes a known secret wherever it
// appears, including in paths or the status object.
std::string render_diagnostics(const DiagnosticsFacts& facts, const std::vector<std::string>& secrets) {
  std::string out = "Diagnostics\n";
  out += "Application: " + facts.application + "\n";
  out += "Dashboard: " + facts.dashboard + "\n";
  out += "Platform: " + facts.platform + "\n";
  out += "Agent status: " + facts.agent_status + "\n";

  append_section(out, "Start at login");
  for (const auto& [name, value] : facts.login_items) out += name + ": " + value + "\n";
  append_section(out, "Paths");
  for (const auto& [name, value] : facts.paths) out += name + ": " + value + "\n";
  append_section(out, "Settings");
  for (const auto& [name, value] : facts.settings) out += name + ": " + redact_secrets(value) + "\n";
  append_section(out, "Last warnings and errors");
  // An empty list prints "(none)", so the section never stands blank; the loop below then adds
  // nothing.
  if (facts.recent_problems.empty()) out += "(none)\n";
  for (const auto& line : facts.recent_problems) out += redact_secrets(line) + "\n";
  return scrub_secrets(std::move(out), secrets);
}

// Collects from both sources when both exist: the token file's text, and the keyring token for
// agentd.json's daemon id. An empty token file adds nothing. An unknown path, an unreadable file
// or a missing credential also just adds nothing.
std::vector<std::string> known_secrets(const daemon_manager::Host& host) {
  namespace dm = daemon_manager;
  std::vector<std::string> secrets;
  const Environment env = host.env();
  if (const auto token_file = dm::token_file_path(env)) {
    if (auto token = read_file_text(*token_file, kTokenFileLimit); token && !token->empty()) {
      secrets.push_back(std::move(*token));
    }
  }
  if (auto config_path = daemon_paths::agentd_config_path(env)) {
    if (auto config = dm::read_agentd_config(*config_path, kTokenFileLimit)) {
      // contains() first: it never unlocks or prompts, so a report made without a pairing
      // asks nothing of the user's keyring.
      if (host.credentials.contains(dm::kCredentialService, config->daemon_id)) {
        // lookup may give an error or an empty optional; only a present token is kept.
        if (auto token = host.credentials.lookup(dm::kCredentialService, config->daemon_id); token && *token) {
          secrets.push_back(std::move(**token));
        }
      }
    }
  }
  return secrets;
}

DiagnosticsFacts gather_diagnostics(const platform::App& app, const daemon_manager::Host& host,
                                    config::ConfigStore& settings,
                                    const std::shared_ptr<daemon_manager::StatusWatcher>& watcher,
                                    const std::shared_ptr<platform::LoginItems>& login_items) {
  namespace dm = daemon_manager;
  DiagnosticsFacts facts;
  const Environment env = host.env();
  const auto& info = app.info();
  facts.application = info.name + " " + info.version + " (" + info.identifier + ")";
  facts.dashboard = frontend_cache::frontend_info(app).dump();
  facts.platform = platform_text(env);

  // With a watcher, the check is handed the watcher's history; without one, the plain check runs.
  auto status = watcher ? dm::check_daemon_status(host, watcher->history()) : dm::check_daemon_status(host);
  // A failed check becomes "unavailable: " plus the reason instead of failing the whole report.
  facts.agent_status = status ? status->to_json().dump() : "unavailable: " + status.error();

  // Each of the two items gets a line even without a login_items service. It reads "unknown"
  // without one, and "unknown: " plus the error when the query fails.
  for (const auto item : {platform::LoginItem::app, platform::LoginItem::agent}) {
    std::string value = "unknown";
    if (login_items) {
      auto enabled = login_items->enabled(item);
      value = enabled ? (*enabled ? "on" : "off") : "unknown: " + enabled.error();
    }
    facts.login_items.emplace_back(item == platform::LoginItem::app ? "Application" : "Agent", std::move(value));
  }

  facts.paths = {
      {"Application data", path_text(app.data_dir())},
      {"Settings file", path_text(config::yaml_config_path([&env](std::string_view name) { return env.get(name); }))},
      {"Agent executable", path_text(daemon_paths::binary_path(env))},
      {"Agent definition", path_text(daemon_paths::plist_path(env))},
      {"Agent configuration", path_text(daemon_paths::agentd_config_path(env))},
      {"Agent logs", path_text(daemon_paths::log_dir(env))},
  };
  const auto token_file = dm::token_file_path(env);
  // Without a token file path, the token is reported as held by the Secret Service rather than a
  // file.
  facts.paths.emplace_back("Agent token", token_file ? "file " + token_file->native() : "the Secret Service");

  const config::DesktopConfig config = settings.resolved();
  facts.settings = {
      {"dashboard_origin", config.dashboard_origin},
      {"api_origin", optional_text(config.api_origin)},
      {"agentd_ws", optional_text(config.agentd_ws)},
      {"API origin in use", config::api_origin(config)},
      {"Daemon stream URL", config::daemon_stream_url(config)},
      {"Launchd label", daemon_paths::launchd_label(env)},
      {"TESSALINE_LAUNCHD_PATH_ENV", optional_text(daemon_paths::override_value(env, "TESSALINE_LAUNCHD_PATH_ENV"))},
  };
  // The backend line appears only when agentd.json's path is known. A known path whose file cannot
  // be read shows "(no agentd.json)".
  if (auto config_path = daemon_paths::agentd_config_path(env)) {
    auto agentd = dm::read_agentd_config(*config_path, kTokenFileLimit);
    facts.settings.emplace_back("Agent backend URL", agentd ? agentd->backend_url : "(no agentd.json)");
  }
  facts.recent_problems = log::recent_problems();
  return facts;
}

}  // namespace tessaline
