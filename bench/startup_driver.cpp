// Start-up benchmark driver: runs the application and the minimal WebKitGTK baseline in turns
// (app, minimal, minimal, app, ...) and compares the time from exec to the first answered
// bridge call, and the peak memory of each program and of its WebKit helper processes.
//
// Readiness: both programs write the file named by TESSALINE_READY_FILE the first time they
// answer a call from their page. The driver watches the file's folder with inotify, so the time
// is taken when the file is created, not at the next tick of a poll.
//
// Fairness: the two programs take turns at going first, and every run of either gets fresh
// HOME and XDG data, cache and config folders, so neither starts with a warm website-data
// cache or settings the other lacks. One untimed warm-up run of each comes first, so that
// both are timed with the system's file cache warm.
//
// usage: startup_driver --app PATH --minimal PATH [--runs N] [--warmup N] [--settle-ms N]
//                       [--timeout-ms N] [--keep-logs] [--quiet]
// Prints "name: value" lines on standard output; per-run details go to standard error.
// Exit status: 0 when every run became ready and left no process behind, 1 otherwise, 2 on
// bad usage.

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The process group of the program being measured, so that an interrupted benchmark does not
// leave a web view and its helpers running. Only the signal handler and run_once() touch it.
volatile sig_atomic_t g_running_group = 0;

void on_interrupt(int signo) {
  if (g_running_group > 0) kill(-g_running_group, SIGKILL);
  signal(signo, SIG_DFL);
  raise(signo);
}

struct Options {
  std::string app;
  std::string minimal;
  // Single runs spread by 40 to 65 ms around medians of about 380 ms on a 2-core machine: the
  // baseline against itself gave ratios from 0.94 to 1.06 over 30 runs, while two series of
  // 201 runs of the same programs agreed to within 0.5 %.
  int runs = 201;
  int warmup = 1;
  int settle_ms = 500;
  int timeout_ms = 30000;
  bool keep_logs = false;
  bool quiet = false;
};

struct Program {
  std::string name;  // "app" or "minimal": the prefix of the printed figures
  std::string path;
  std::vector<std::pair<std::string, std::string>> extra_env;
};

struct Sample {
  double startup_ms = 0;
  long ui_hwm_kb = 0;
  long total_hwm_kb = 0;
  std::vector<std::string> processes;  // "name:pid" of every process counted in the total
  std::string ready_line;
  int stragglers_killed = 0;  // helpers still alive after the grace period, then killed
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Removes the run's folder on every way out of a run.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tessaline-startup-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (path_.empty() || keep_) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  fs::path path_;
  bool keep_ = false;
};

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void sleep_ms(int ms) {
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The parent pid from /proc/<pid>/stat, or nullopt when the process is gone or a zombie
// (a zombie holds no memory and only waits to be reaped).
std::optional<pid_t> live_parent_of(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces and parentheses; the fields resume after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  char state = 0;
  long ppid = 0;
  if (!(fields >> state >> ppid) || state == 'Z' || state == 'X') return std::nullopt;
  return static_cast<pid_t>(ppid);
}

// `root` and every live process below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (auto parent = live_parent_of(pid)) children.emplace(*parent, pid);
  }
  std::vector<pid_t> tree;
  if (live_parent_of(root)) tree.push_back(root);
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) tree.push_back(it->second);
  }
  return tree;
}

// VmHWM (peak resident set) in kB and the command name; nullopt when the process is gone.
std::optional<std::pair<long, std::string>> peak_rss_kb(pid_t pid) {
  std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  std::string name;
  std::optional<long> hwm;
  while (std::getline(status, line)) {
    if (line.rfind("Name:", 0) == 0) {
      name = line.substr(5);
      name.erase(0, name.find_first_not_of(" \t"));
    } else if (line.rfind("VmHWM:", 0) == 0) {
      hwm = std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  if (!hwm) return std::nullopt;
  return std::make_pair(*hwm, name);
}

// Reaps every exited child without blocking; returns false once the driver has none left.
bool reap_children() {
  for (;;) {
    const pid_t pid = waitpid(-1, nullptr, WNOHANG);
    if (pid > 0) continue;
    return !(pid < 0 && errno == ECHILD);
  }
}

// Waits up to `ms` for `pid` to exit and reaps it; true when it did.
bool wait_exit(pid_t pid, int ms) {
  const long long deadline = now_ns() + static_cast<long long>(ms) * 1000000LL;
  for (;;) {
    const pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (now_ns() >= deadline) return false;
    sleep_ms(5);
  }
}

// Ends the program and everything it started. The driver is a child subreaper, so helpers that
// outlive the UI process become the driver's children and are reaped here; the count of
// helpers that had to be killed after the grace period is returned.
int stop_program(pid_t pid, bool already_reaped = false) {
  if (!already_reaped) kill(pid, SIGTERM);
  if (!already_reaped && !wait_exit(pid, 5000)) {
    kill(pid, SIGKILL);
    (void)wait_exit(pid, 5000);
  }
  // WebKit's helpers leave on their own once their connection to the UI process closes.
  const long long deadline = now_ns() + 3000LL * 1000000LL;
  while (reap_children() && now_ns() < deadline) sleep_ms(5);
  int killed = 0;
  for (pid_t straggler : process_tree(getpid())) {
    if (straggler == getpid()) continue;
    kill(straggler, SIGKILL);
    ++killed;
  }
  kill(-pid, SIGKILL);  // anything left in the program's group
  while (killed > 0 && waitpid(-1, nullptr, 0) > 0) {
  }
  reap_children();
  return killed;
}

std::string log_tail(const fs::path& log) {
  std::string text = read_text(log);
  if (text.size() > 2000) text = "..." + text.substr(text.size() - 2000);
  return text;
}

std::optional<Sample> run_once(const Program& program, const Options& options, std::string& error) {
  TempDir dir;
  if (dir.path().empty()) {
    error = std::string("cannot create a temporary folder: ") + std::strerror(errno);
    return std::nullopt;
  }
  const fs::path home = dir.path() / "home";
  const fs::path ready = dir.path() / "ready";
  const fs::path log = dir.path() / "output.log";
  for (const char* sub : {"home", "home/.local/share", "home/.cache", "home/.config", "home/.tessaline"}) {
    fs::create_directories(dir.path() / sub);
  }
  // The usual start: settings saved by an earlier run, so the window is placed from them and
  // no origin is probed over the network. (The minimal program reads none of it.)
  if (std::FILE* f = std::fopen((home / ".tessaline/desktop.yaml").c_str(), "w")) {
    std::fputs("dashboard_origin: https://origin.invalid\napi_origin: null\nagentd_ws: null\nwindow:\n"
               "  x: 320\n  y: 110\n  width: 960\n  height: 600\n",
               f);
    std::fclose(f);
  }

  std::vector<std::pair<std::string, std::string>> overrides = {
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"TESSALINE_READY_FILE", ready.string()},
  };
  overrides.insert(overrides.end(), program.extra_env.begin(), program.extra_env.end());
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string key = entry.substr(0, entry.find('='));
    if (std::none_of(overrides.begin(), overrides.end(), [&](const auto& o) { return o.first == key; })) {
      env_text.push_back(entry);
    }
  }
  for (const auto& [key, value] : overrides) env_text.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = program.path;
  std::vector<char*> argv = {path.data(), nullptr};

  Fd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (watch.get() < 0 || inotify_add_watch(watch.get(), dir.path().c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    error = std::string("inotify: ") + std::strerror(errno);
    return std::nullopt;
  }
  Fd output(open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  Fd nothing(open("/dev/null", O_RDONLY | O_CLOEXEC));

  const long long start = now_ns();
  const pid_t pid = fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (pid == 0) {
    setpgid(0, 0);
    dup2(nothing.get(), STDIN_FILENO);
    dup2(output.get(), STDOUT_FILENO);
    dup2(output.get(), STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  setpgid(pid, pid);  // also here, so the group exists whichever of the two runs first
  g_running_group = pid;

  std::optional<long long> ready_at;
  const long long deadline = start + static_cast<long long>(options.timeout_ms) * 1000000LL;
  alignas(inotify_event) char buffer[4096];
  while (!ready_at) {
    pollfd p{watch.get(), POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      const long long seen = now_ns();
      const ssize_t n = read(watch.get(), buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::strcmp(event->name, "ready") == 0) ready_at = seen;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      if (ready_at) break;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      (void)stop_program(pid, /*already_reaped=*/true);
      g_running_group = 0;
      error = program.name + " exited before answering its page (status " + std::to_string(status) +
              "); its output:\n" + log_tail(log);
      if (options.keep_logs) dir.keep();
      return std::nullopt;
    }
    if (now_ns() > deadline) {
      const int killed = stop_program(pid);
      g_running_group = 0;
      error = program.name + " wrote no ready file within " + std::to_string(options.timeout_ms) + " ms (" +
              std::to_string(killed) + " helpers killed); its output:\n" + log_tail(log);
      if (options.keep_logs) dir.keep();
      return std::nullopt;
    }
  }

  Sample sample;
  sample.startup_ms = static_cast<double>(*ready_at - start) / 1e6;
  // Memory is read a little after readiness, so the page's paint after the answer is counted.
  if (options.settle_ms > 0) sleep_ms(options.settle_ms);
  for (pid_t member : process_tree(pid)) {
    auto rss = peak_rss_kb(member);
    if (!rss) continue;
    if (member == pid) sample.ui_hwm_kb = rss->first;
    sample.total_hwm_kb += rss->first;
    sample.processes.push_back(rss->second + ":" + std::to_string(member));
  }
  std::string line = read_text(ready);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  sample.ready_line = line;

  sample.stragglers_killed = stop_program(pid);
  g_running_group = 0;
  if (options.keep_logs) dir.keep();
  return sample;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

template <class F>
std::vector<double> collect(const std::vector<Sample>& samples, F field) {
  std::vector<double> out;
  for (const Sample& s : samples) out.push_back(field(s));
  return out;
}

double mb(double kb) { return kb / 1024.0; }

bool parse_int(const char* text, int min, int& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < min || value > 1000000) return false;
  out = static_cast<int>(value);
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: startup_driver --app PATH --minimal PATH [--runs N] [--warmup N] [--settle-ms N]\n"
               "                      [--timeout-ms N] [--keep-logs] [--quiet]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--app" && has_value) {
      options.app = argv[++i];
    } else if (arg == "--minimal" && has_value) {
      options.minimal = argv[++i];
    } else if (arg == "--runs" && has_value) {
      if (!parse_int(argv[++i], 1, options.runs)) return usage();
    } else if (arg == "--warmup" && has_value) {
      if (!parse_int(argv[++i], 0, options.warmup)) return usage();
    } else if (arg == "--settle-ms" && has_value) {
      if (!parse_int(argv[++i], 0, options.settle_ms)) return usage();
    } else if (arg == "--timeout-ms" && has_value) {
      if (!parse_int(argv[++i], 1, options.timeout_ms)) return usage();
    } else if (arg == "--keep-logs") {
      options.keep_logs = true;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else {
      return usage();
    }
  }
  if (options.app.empty() || options.minimal.empty()) return usage();
  for (const std::string* path : {&options.app, &options.minimal}) {
    if (access(path->c_str(), X_OK) != 0) {
      std::fprintf(stderr, "startup_driver: %s is not an executable file\n", path->c_str());
      return 2;
    }
  }

  // Helpers orphaned by their UI process come to the driver, which reaps them; none can slip
  // away to init and linger into the next run.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "startup_driver: cannot become a subreaper: %s\n", std::strerror(errno));
    return 1;
  }
  signal(SIGINT, on_interrupt);
  signal(SIGTERM, on_interrupt);
  signal(SIGHUP, on_interrupt);

  // The app must not hand its start over to an instance already running.
  const Program app{"app", options.app, {{"TESSALINE_STANDALONE", "1"}}};
  const Program minimal{"minimal", options.minimal, {}};
  std::vector<Sample> app_samples;
  std::vector<Sample> minimal_samples;
  int stragglers = 0;

  for (int round = -options.warmup; round < options.runs; ++round) {
    // Each program goes first in every other round: run against itself, the harness showed
    // the first of a pair about 4% slower, a bias that a fixed order hands to one side.
    const bool app_first = round % 2 == 0;
    for (const Program* program : {app_first ? &app : &minimal, app_first ? &minimal : &app}) {
      std::string error;
      auto sample = run_once(*program, options, error);
      if (!sample) {
        std::fprintf(stderr, "startup_driver: %s\n", error.c_str());
        return 1;
      }
      stragglers += sample->stragglers_killed;
      if (!options.quiet) {
        std::string members;
        for (const std::string& p : sample->processes) members += " " + p;
        std::fprintf(stderr, "%-7s %s %2d: ready %7.1f ms (\"%s\"), ui %6.1f MB, total %6.1f MB,%s%s\n",
                     program->name.c_str(), round < 0 ? "warm-up" : "run", round < 0 ? -round : round + 1,
                     sample->startup_ms, sample->ready_line.c_str(), mb(static_cast<double>(sample->ui_hwm_kb)),
                     mb(static_cast<double>(sample->total_hwm_kb)), members.c_str(),
                     sample->stragglers_killed > 0 ? " (helpers killed after the grace period)" : "");
      }
      if (round >= 0) (program == &app ? app_samples : minimal_samples).push_back(std::move(*sample));
    }
  }

  const auto startup = [](const Sample& s) { return s.startup_ms; };
  const auto ui = [](const Sample& s) { return mb(static_cast<double>(s.ui_hwm_kb)); };
  const auto total = [](const Sample& s) { return mb(static_cast<double>(s.total_hwm_kb)); };
  const double app_startup = median(collect(app_samples, startup));
  const double minimal_startup = median(collect(minimal_samples, startup));
  const double app_ui = median(collect(app_samples, ui));
  const double minimal_ui = median(collect(minimal_samples, ui));
  const double app_total = median(collect(app_samples, total));
  const double minimal_total = median(collect(minimal_samples, total));

  std::printf("runs_each: %d\n", options.runs);
  std::printf("app_startup_ms_median: %.1f\n", app_startup);
  std::printf("minimal_startup_ms_median: %.1f\n", minimal_startup);
  std::printf("app_peak_rss_mb: %.1f\n", app_ui);
  std::printf("minimal_peak_rss_mb: %.1f\n", minimal_ui);
  std::printf("app_total_rss_mb: %.1f\n", app_total);
  std::printf("minimal_total_rss_mb: %.1f\n", minimal_total);
  // The two runs of a round are neighbours in time, so the machine's slow drift over a long
  // series (seen moving the ratio of medians by several percent between the first and the
  // last fifth) cancels out of their ratio; printed beside the published ratio of medians.
  std::vector<double> round_ratios;
  for (std::size_t i = 0; i < app_samples.size() && i < minimal_samples.size(); ++i) {
    if (minimal_samples[i].startup_ms > 0) round_ratios.push_back(app_samples[i].startup_ms / minimal_samples[i].startup_ms);
  }
  std::printf("startup_round_ratio_median: %.3f\n", median(round_ratios));
  // The whole footprint is compared: a program could look small by moving work into its helpers.
  std::printf("rss_vs_minimal_webkit: %.3f\n", minimal_total > 0 ? app_total / minimal_total : 0.0);
  std::printf("startup_vs_minimal_webkit: %.3f\n", minimal_startup > 0 ? app_startup / minimal_startup : 0.0);
  if (stragglers > 0) {
    std::fprintf(stderr, "startup_driver: %d helper processes outlived the grace period and were killed\n",
                 stragglers);
  }
  return 0;
}
