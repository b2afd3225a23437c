/*
 * Implements the launchctl subcommands. run_command dispatches on the first argument, and each
 * cmd_ function checks its arguments and parses the target before it opens a locked session on the
 * state directory. It then reaches the per-job supervisors through ask. A load reads and parses a
 * definition, confirms that no supervisor answers, stores a copy of the definition bytes and
 * starts a detached supervisor that reports readiness over a pipe. A stop sends stop, waits for
 * the supervisor process to end and removes the job's files; commands that load or stop several
 * jobs go on past a failing one and return the first non-zero status.
 */
#include "commands.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "control.h"
#include "job_definition.h"
#include "job_environment.h"
#include "state_dir.h"
#include "supervisor.h"
#include "support/files.h"
#include "support/process.h"
#include "target.h"

namespace tessaline::launchctl {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each status is the number printed in its matching message, e.g. kExitIoError with "Bootstrap
// failed: 5: ...".
constexpr int kExitNotPermitted = 1;
constexpr int kExitUnreadable = 2;
constexpr int kExitNoSuchProcess = 3;
constexpr int kExitIoError = 5;
constexpr int kExitInvalid = 22;
constexpr int kExitUsage = 64;
constexpr int kExitNotFound = 113;

// How long open_session waits for the state directory lock before giving up.
constexpr auto kLockWait = 30s;
// A stop may take the whole grace period before the answer comes.
constexpr auto kAnswerWait = std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace) + 10s;
// How long start_supervisor waits for the readiness report on the pipe.
constexpr auto kReadyWait = 10s;

constexpr const char* kUsage =
    "usage: launchctl print gui/<uid>/<label>\n"
    "       launchctl bootstrap gui/<uid> <plist>...\n"
    "       launchctl bootout gui/<uid>/<label> | gui/<uid> <plist>...\n"
    "       launchctl enable gui/<uid>/<label>\n"
    "       launchctl kickstart [-k] gui/<uid>/<label>\n"
    "       launchctl bootstrap-login\n";

// Appends a newline only when the text lacks one, and empty text prints nothing; the flush keeps
// stdout and stderr lines in order when both go to the same place.
void say(std::FILE* stream, const std::string& text) {
  std::fputs(text.c_str(), stream);
  if (!text.empty() && text.back() != '\n') std::fputc('\n', stream);
  std::fflush(stream);
}

// Prints to stderr and passes the status through, so callers can write return fail(...).
int fail(int status, const std::string& text) {
  say(stderr, text);
  return status;
}

int usage() { return fail(kExitUsage, kUsage); }

// The state directory, locked for the rest of the invocation.
struct Session {
  uid_t uid;
  StateDir dir;
  // Declared after dir, so it is destroyed before dir (members are destroyed in reverse order).
  StateLock lock;
};

// The account comes from the real uid; XDG_RUNTIME_DIR, HOME and the account's home folder all go
// to state_dir_place, which picks the place. Any failure, including a lock not obtained within
// kLockWait, comes back as error text, which callers turn into status 1.
Result<Session> open_session() {
  const uid_t uid = ::getuid();
  auto place = state_dir_place(std::getenv("XDG_RUNTIME_DIR"), std::getenv("HOME"), account_of(uid).home);
  if (!place) return Err(place.error());
  auto dir = StateDir::open(place->path, uid, place->make_parents);
  if (!dir) return Err(dir.error());
  auto lock = dir->lock(kLockWait);
  if (!lock) return Err(lock.error());
  return Session{uid, std::move(*dir), std::move(*lock)};
}

// Uses launchd's wording, e.g. ... in domain for user gui: 501.
std::string not_found_text(const Session& session, const std::string& label) {
  return "Could not find service \"" + label + "\" in domain for user gui: " + std::to_string(session.uid);
}

// Asks the supervisor of `label`; a job whose supervisor is gone reads as not loaded, and
// whatever it left behind is cleared.
Result<std::optional<Answer>> ask(const Session& session, const std::string& label, std::string_view request) {
  auto answer = ask_supervisor(session.dir, label, request, kAnswerWait);
  // Only the not-loaded case clears files; an error such as a timeout leaves them in place.
  if (answer && !*answer) remove_job_files(session.dir, label);
  return answer;
}

struct ParsedTarget {
  int status = 0;  // non-zero: refused, message printed
  Target target;
};

// Another user's target gives 1 and any other parse error 64; then the target's form must match
// the command: want_label true needs gui/<uid>/<label>, false needs gui/<uid>. On refusal the
// message is already printed and target stays default.
ParsedTarget parse(const std::string& text, bool want_label) {
  auto target = parse_target(text, ::getuid());
  if (!target) {
    const int status = target.error().kind == TargetError::Kind::other_user ? kExitNotPermitted : kExitUsage;
    return {fail(status, target.error().text), {}};
  }
  if (want_label != target->label.has_value()) {
    return {fail(kExitUsage, want_label ? "expected a service target gui/<uid>/<label>, got " + text
                                        : "expected a domain target gui/<uid>, got " + text),
            {}};
  }
  return {0, std::move(*target)};
}

struct Loaded {
  int status = 0;
  JobDefinition job;
  std::string bytes;
};

// Reads with the limit kMaxDefinitionBytes, then parses; an unreadable file gives 2 and an invalid
// job 22. The raw bytes are kept so that load stores exactly what was parsed.
Loaded read_definition(const std::string& path) {
  auto bytes = read_file_text(path, kMaxDefinitionBytes);
  if (!bytes) return {fail(kExitUnreadable, "Bootstrap failed: 2: " + path + ": " + bytes.error().text()), {}, {}};
  auto job = parse_job_definition(*bytes);
  if (!job) return {fail(kExitInvalid, "Bootstrap failed: 22: Invalid argument: " + path + ": " + job.error()), {}, {}};
  return {0, std::move(*job), std::move(*bytes)};
}

// Starts the supervisor of `job`, detached: its own session (setsid between two forks, so it
// can never regain a terminal), standard streams on /dev/null, no descriptor of ours but the
// readiness pipe, the job's environment as its own. Waits until it reports the job set up.
Result<void> start_supervisor(const Session& session, const JobDefinition& job, const std::string& definition_path) {
  // Built from the definition, the current environment and the account; execve makes it the
  // supervisor's whole environment.
  const Environment env = job_environment(job, Environment::current(), account_of(session.uid));
  std::vector<std::string> vars;
  for (const auto& [name, value] : env.entries()) vars.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp points into vars; both are built before forking because the child may only make
  // async-signal-safe calls.
  for (auto& var : vars) envp.push_back(var.data());
  envp.push_back(nullptr);
  // The supervisor's environment is the job's; the length of its second comes as an argument.
  const std::string second = std::to_string(second_length(std::getenv(kTimeScaleVariable)).count());
  // The log cap and kept generations are read from our environment here and passed as arguments,
  // since the supervisor gets the job's environment instead of ours.
  const std::string log_cap = std::to_string(log_cap_bytes(std::getenv(kLogCapVariable)));
  const std::string log_kept = std::to_string(log_generations(std::getenv(kLogGenerationsVariable)));
  // Re-executes this same program through /proc/self/exe with the supervise subcommand; the order
  // of these eight arguments is what that subcommand reads.
  std::vector<std::string> args = {"launchctl", "supervise", session.dir.path().string(), job.label, definition_path,
                                   second, log_cap, log_kept};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  // O_CLOEXEC keeps both ends out of exec'd programs; the child's dup2 to descriptor 3 makes a
  // copy without the flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Err("pipe: " + os_error_text(errno));
  UniqueFd ready_read(pipe_fds[0]);
  UniqueFd ready_write(pipe_fds[1]);
  const UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return Err("/dev/null: " + os_error_text(errno));

  const pid_t middle = ::fork();
  if (middle < 0) return Err("fork: " + os_error_text(errno));
  if (middle == 0) {
    // Async-signal-safe calls only from here on.
    if (::setsid() < 0) ::_exit(1);
    const pid_t supervisor = ::fork();
    // The middle child exits at once, so the supervisor is reparented and launchctl never has to
    // reap it.
    if (supervisor != 0) ::_exit(supervisor < 0 ? 1 : 0);
    // Clears the signal mask inherited from launchctl, so the supervisor starts with no signal
    // blocked.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(null.get(), 0) < 0 || ::dup2(null.get(), 1) < 0 || ::dup2(null.get(), 2) < 0) ::_exit(1);
    // Descriptor 3 is the readiness pipe's write end; close_range then closes every descriptor
    // above it.
    if (::dup2(ready_write.get(), 3) < 0) ::_exit(1);
    ::close_range(4, ~0U, 0);
    // Keeps the supervisor from holding the caller's working directory.
    if (::chdir("/") != 0) ::_exit(1);
    ::execve("/proc/self/exe", argv.data(), envp.data());
    ::_exit(127);
  }
  // Reaps the middle child, retrying on EINTR; since it exits right after the second fork, this
  // does not wait for the supervisor.
  int middle_status = 0;
  while (::waitpid(middle, &middle_status, 0) < 0 && errno == EINTR) {
  }
  // Without closing our write end, read would never return 0, and the loop would run until the
  // deadline.
  ready_write.reset();

  std::string report;
  const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
  char buffer[512];
  for (;;) {
    // Recomputed on each pass and rounded up, so a fraction of a millisecond still left waits
    // instead of failing early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Err("the supervisor of " + job.label + " did not report in time");
    pollfd p{ready_read.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout or a poll error goes back to the deadline check, which ends the wait.
    if (ready <= 0) continue;
    const ssize_t n = ::read(ready_read.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  // The report is "ok\n", or "error\n" followed by the message; anything else, such as end of file
  // with nothing written, gives the generic error.
  if (report.rfind("ok\n", 0) == 0) return {};
  if (report.rfind("error\n", 0) == 0) return Err(report.substr(6));
  return Err("the supervisor of " + job.label + " could not be started");
}

// A label that a supervisor already answers for gives 5, or 0 when skip_loaded is set. The
// definition copy is written before the supervisor starts, and if the start fails all of the job's
// files are removed again.
int load(const Session& session, const std::string& path, bool skip_loaded) {
  Loaded loaded = read_definition(path);
  if (loaded.status != 0) return loaded.status;
  const std::string& label = loaded.job.label;
  auto answer = ask(session, label, "status");
  if (!answer) return fail(kExitIoError, "Bootstrap failed: 5: Input/output error\n" + answer.error());
  if (*answer) {
    if (skip_loaded) return 0;
    return fail(kExitIoError, "Bootstrap failed: 5: Input/output error\n" + label + " is already loaded in gui/" +
                                  std::to_string(session.uid));
  }
  // launchd keeps the definition it loaded, whatever happens to the file later.
  if (auto copied = atomic_replace(session.dir.file(definition_copy_name(label)), byte_view(loaded.bytes), 0600);
      !copied) {
    return fail(kExitIoError, "Bootstrap failed: 5: Input/output error\n" + copied.error());
  }
  std::error_code ec;
  // An absolute path is needed because the supervisor runs in /; if it cannot be made, the path
  // goes as given.
  const fs::path absolute = fs::absolute(path, ec);
  if (auto started = start_supervisor(session, loaded.job, ec ? path : absolute.string()); !started) {
    remove_job_files(session.dir, label);
    return fail(kExitIoError, "Bootstrap failed: 5: Input/output error\n" + started.error());
  }
  return 0;
}

// Prints the supervisor's answer text unchanged as the report; a job that is not loaded gives 113.
int cmd_print(const std::vector<std::string>& args) {
  if (args.size() != 2) return usage();
  const ParsedTarget parsed = parse(args[1], true);
  if (parsed.status != 0) return parsed.status;
  auto session = open_session();
  if (!session) return fail(kExitNotPermitted, session.error());
  const std::string& label = *parsed.target.label;
  auto answer = ask(*session, label, "status");
  if (!answer) return fail(kExitIoError, answer.error());
  if (!*answer) return fail(kExitNotFound, not_found_text(*session, label));
  say(stdout, (*answer)->text);
  return 0;
}

int cmd_bootstrap(const std::vector<std::string>& args) {
  if (args.size() < 3) return usage();
  const ParsedTarget parsed = parse(args[1], false);
  if (parsed.status != 0) return parsed.status;
  auto session = open_session();
  if (!session) return fail(kExitNotPermitted, session.error());
  int status = 0;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const int one = load(*session, args[i], false);
    // Every plist is tried and the first failure's status is kept, e.g. failures with 22 then 5
    // give 22.
    if (status == 0) status = one;
  }
  return status;
}

// No answering supervisor gives 3, and an error answer gives 5 with its text.
int stop(const Session& session, const std::string& label) {
  auto answer = ask(session, label, "stop");
  if (!answer) return fail(kExitIoError, "Boot-out failed: 5: Input/output error\n" + answer.error());
  if (!*answer) return fail(kExitNoSuchProcess, "Boot-out failed: 3: No such process");
  if (!(*answer)->ok) return fail(kExitIoError, "Boot-out failed: 5: Input/output error\n" + (*answer)->text);
  // The answer comes once the job has ended; the supervisor follows at once.
  (void)wait_for_exit((*answer)->supervisor_pid, std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace));
  remove_job_files(session.dir, label);
  return 0;
}

int cmd_bootout(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage();
  // Looks for a slash after "gui/" (index 4): "gui/501/x" is by label, "gui/501" takes plists;
  // parse checks the rest.
  const bool by_label = args[1].find('/', 4) != std::string::npos;
  if (by_label && args.size() != 2) return usage();
  if (!by_label && args.size() < 3) return usage();
  const ParsedTarget parsed = parse(args[1], by_label);
  if (parsed.status != 0) return parsed.status;
  std::vector<std::string> labels;
  if (by_label) {
    labels.push_back(*parsed.target.label);
  } else {
    // All definitions are read before the session opens, so one bad plist ends the command before
    // any job is stopped.
    for (std::size_t i = 2; i < args.size(); ++i) {
      Loaded loaded = read_definition(args[i]);
      if (loaded.status != 0) return loaded.status;
      labels.push_back(loaded.job.label);
    }
  }
  auto session = open_session();
  if (!session) return fail(kExitNotPermitted, session.error());
  int status = 0;
  for (const auto& label : labels) {
    const int one = stop(*session, label);
    if (status == 0) status = one;
  }
  return status;
}

// Accepts -k anywhere and exactly one target not starting with '-'; any other argument, including
// a second target, is a usage error. With -k the request is restart, otherwise start.
int cmd_kickstart(const std::vector<std::string>& args) {
  bool kill_first = false;
  std::optional<std::string> target_text;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-k") {
      kill_first = true;
    } else if (!target_text && !args[i].empty() && args[i][0] != '-') {
      target_text = args[i];
    } else {
      return usage();
    }
  }
  if (!target_text) return usage();
  const ParsedTarget parsed = parse(*target_text, true);
  if (parsed.status != 0) return parsed.status;
  auto session = open_session();
  if (!session) return fail(kExitNotPermitted, session.error());
  const std::string& label = *parsed.target.label;
  auto answer = ask(*session, label, kill_first ? "restart" : "start");
  if (!answer) return fail(kExitIoError, answer.error());
  if (!*answer) return fail(kExitNotFound, not_found_text(*session, label));
  if (!(*answer)->ok) return fail(kExitIoError, (*answer)->text);
  return 0;
}

// enabled.json holds a JSON object of labels set to true. A missing, unreadable or non-object file
// starts a fresh object, and the whole file is replaced atomically with mode 0600.
int cmd_enable(const std::vector<std::string>& args) {
  if (args.size() != 2) return usage();
  const ParsedTarget parsed = parse(args[1], true);
  if (parsed.status != 0) return parsed.status;
  auto session = open_session();
  if (!session) return fail(kExitNotPermitted, session.error());
  const fs::path file = session->dir.file("enabled.json");
  nlohmann::json flags = nlohmann::json::object();
  if (auto text = read_file_text(file, kMaxDefinitionBytes)) {
    flags = nlohmann::json::parse(*text, nullptr, false);
    if (!flags.is_object()) flags = nlohmann::json::object();
  }
  flags[*parsed.target.label] = true;
  if (auto written = atomic_replace(file, byte_view(flags.dump(2) + "\n"), 0600); !written) {
    return fail(kExitIoError, written.error());
  }
  return 0;
}

int cmd_bootstrap_login(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage();
  const char* home_env = std::getenv("HOME");
  // HOME is used when it is set and not empty; otherwise the account's home.
  const std::string home = home_env != nullptr && home_env[0] != '\0' ? home_env : account_of(::getuid()).home;
  if (home.empty()) return fail(kExitUnreadable, "no home folder: HOME is not set");
  const fs::path agents = fs::path(home) / "Library" / "LaunchAgents";
  std::vector<std::string> paths;
  std::error_code ec;
  for (fs::directory_iterator it(agents, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".plist" && it->is_regular_file(ec)) paths.push_back(it->path().string());
  }
  // A missing LaunchAgents folder means no agents, and the command succeeds.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(kExitUnreadable, "cannot list " + agents.string() + ": " + ec.message());
  }
  // Sorting keeps the load order stable across logins.
  std::sort(paths.begin(), paths.end());
  auto session = open_session();
  if (!session) return fail(kExitNotPermitted, session.error());
  int status = 0;
  for (const auto& path : paths) {
    const int one = load(*session, path, true);
    if (status == 0) status = one;
  }
  return status;
}

}  // namespace

// Each handler gets the whole list, so args[1] is the first operand.
int run_command(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  const std::string& command = args[0];
  if (command == "print") return cmd_print(args);
  if (command == "bootstrap") return cmd_bootstrap(args);
  if (command == "bootout") return cmd_bootout(args);
  if (command == "kickstart") return cmd_kickstart(args);
  if (command == "enable") return cmd_enable(args);
  if (command == "bootstrap-login") return cmd_bootstrap_login(args);
  return usage();
}

}  // namespace tessaline::launchctl
