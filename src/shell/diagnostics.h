// "Copy diagnostics": the plain-text report a support person asks for. It never holds the
// daemon's token or anything else secret: values that look secret are redacted, and the
// secrets the application can name (the stored token, the token file's content) are removed
// wherever they turn up.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "config/store.h"
#include "daemon_manager/host.h"
#include "daemon_manager/status_watcher.h"
#include "platform/app.h"
#include "platform/login_items.h"
#include "support/json_fwd.h"

namespace tessaline {

// What the report says, gathered; each part is text already.
struct DiagnosticsFacts {
  std::string application;  // "Tessaline 0.126.5 (com.tessaline.agent)"
  std::string dashboard;    // the served dashboard: get_frontend_info's object
  std::string platform;     // the system, the desktop and the session type
  std::string agent_status; // check_daemon_status's object, or why there is none
  std::vector<std::pair<std::string, std::string>> login_items;
  std::vector<std::pair<std::string, std::string>> paths;
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<std::string> recent_problems;  // oldest first
};

// The report: a title line, then one section per part, "Name: value" lines. Settings values and
// the recent problems go through redact_secrets; then every text of `secrets` is removed from the
// whole report. Pure: the same facts give the same text.
std::string render_diagnostics(const DiagnosticsFacts& facts, const std::vector<std::string>& secrets);

// The secrets the application can name now: the token in the token file (with the override),
// else the credential store's token for agentd.json's daemon id. Nothing when there is none.
std::vector<std::string> known_secrets(const daemon_manager::Host& host);

// Gathers the facts of this run: runs the status check (the agent's version, launchctl) and reads
// files, so call it from a worker. `watcher` and `login_items` may be null.
DiagnosticsFacts gather_diagnostics(const platform::App& app, const daemon_manager::Host& host,
                                    config::ConfigStore& settings,
                                    const std::shared_ptr<daemon_manager::StatusWatcher>& watcher,
                                    const std::shared_ptr<platform::LoginItems>& login_items);

}  // namespace tessaline
