// Driving launchd through its command-line tool: load, restart and stop the daemon's
// LaunchAgent, and ask whether it is loaded. Every call runs programs one after another and
// blocks its thread until they have ended (keep it off the UI thread, except the quick
// `launch_agent_loaded`). Nothing is locked: two registrations at once interleave their calls.
#pragma once

#include <optional>
#include <string>

#include "daemon_manager/host.h"
#include "daemon_manager/launchd_print.h"
#include "support/result.h"

namespace tessaline::daemon_manager {

// `id -u`, trimmed; used as text, never as a number.
Result<std::string> current_uid(const Host& host);
// `launchctl print gui/<uid>/<label>` succeeded. Every problem reads as false.
bool launch_agent_loaded(const Host& host);
// `launchctl print gui/<uid>/<label>`, read: empty when it fails (the job is not loaded, or
// launchctl cannot be run). `uid` saves the `id -u` call when the caller knows it already.
std::optional<JobReading> read_launch_agent(const Host& host, const std::optional<std::string>& uid = std::nullopt);
// `launchctl bootout`, with the application's own output.
Result<void> stop_daemon(const Host& host);
// `launchctl kickstart -k`, with the application's own output.
Result<void> restart_daemon(const Host& host);
// Starts the installed agent: a job that launchd does not know is enabled (outcome ignored)
// and bootstrapped from the installed definition first, then `launchctl kickstart` starts it
// unless it runs already. All captured. Errors: "the agent is not installed" when the
// executable or the definition file is missing; "launchctl <step>: " + the I/O error text
// when launchctl cannot be started; "launchctl bootstrap failed: " / "launchctl kickstart
// failed: " + its trimmed stderr. A bootstrap that fails but leaves the job loaded (a start
// racing another one) counts as done.
Result<void> start_daemon(const Host& host);
// Brings launchd in step with the definition: a loaded job whose definition is unchanged
// only has its process restarted; otherwise the job is booted out, waited for (up to ten
// checks 100 ms apart) and bootstrapped again (up to three attempts, 250 ms and 500 ms
// apart), then enabled. RunAtLoad starts it.
Result<void> register_launch_agent(const Host& host, bool unchanged);

}  // namespace tessaline::daemon_manager
