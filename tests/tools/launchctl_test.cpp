// The launchctl program end to end: real supervisors running the real daemon stub (or a
// shell), in a temporary HOME and XDG_RUNTIME_DIR. Every test boots out what it loaded, and
// the fixture fails a test that leaves any process behind.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "state_dir.h"
#include "support/process.h"
#include "test_support.h"

namespace tessaline::launchctl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessaline::testing::shown;
using tessaline::testing::TempDir;
using tessaline::testing::text;

const std::string kLabel = "com.tessaline.test";

// Every launchctl of these tests runs its supervisors with seconds of this many milliseconds:
// a throttle interval of 1 lasts 100 ms and the stop grace of 5 s lasts 500 ms.
constexpr int kMsPerSecond = 100;
constexpr std::chrono::milliseconds scaled(int seconds) { return std::chrono::milliseconds(seconds * kMsPerSecond); }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Polls `condition` every 20 ms until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Whether `pid` is a live process (a zombie counts as ended).
bool alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// One start of the stub, from its first line: "tessaline-agentd <v> started, pid <n>, at <time>".
struct Start {
  pid_t pid;
  std::chrono::system_clock::time_point at;
};

std::vector<Start> starts_in(const fs::path& log) {
  static const std::regex line(R"(tessaline-agentd \S+ started, pid (\d+), at (\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z)");
  std::vector<Start> out;
  const std::string content = read_text(log);
  for (auto it = std::sregex_iterator(content.begin(), content.end(), line); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    std::tm parts{};
    parts.tm_year = std::stoi(m[2]) - 1900;
    parts.tm_mon = std::stoi(m[3]) - 1;
    parts.tm_mday = std::stoi(m[4]);
    parts.tm_hour = std::stoi(m[5]);
    parts.tm_min = std::stoi(m[6]);
    parts.tm_sec = std::stoi(m[7]);
    const auto seconds = std::chrono::system_clock::from_time_t(::timegm(&parts));
    out.push_back({static_cast<pid_t>(std::stol(m[1])), seconds + std::chrono::milliseconds(std::stoi(m[8]))});
  }
  return out;
}

// The job's pid in `print` output; 0 when the job is not running.
pid_t pid_in(const std::string& printed) {
  std::smatch m;
  static const std::regex pid_line(R"(\n\tpid = (\d+)\n)");
  return std::regex_search(printed, m, pid_line) ? static_cast<pid_t>(std::stol(m[1])) : 0;
}

pid_t supervisor_in(const std::string& printed) {
  std::smatch m;
  static const std::regex line(R"(\n\tsupervisor pid = (\d+)\n)");
  return std::regex_search(printed, m, line) ? static_cast<pid_t>(std::stol(m[1])) : 0;
}

std::string xml_escaped(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// A small definition in the shape the application writes.
struct JobSpec {
  std::string label = kLabel;
  std::vector<std::string> arguments;  // empty: the stub with "run"
  std::vector<std::pair<std::string, std::string>> environment;
  bool run_at_load = true;
  std::string keep_alive = "<dict><key>SuccessfulExit</key><false/></dict>";
  int throttle = 1;
  std::optional<fs::path> out_log;  // empty: the fixture's out log
};

class LaunchctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_.path() / "home";
    runtime_ = root_.path() / "run";
    logs_ = home_ / "Library" / "Logs" / "Tessaline";
    fs::create_directories(logs_);
    fs::create_directories(home_ / "Library" / "LaunchAgents");
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    // Started through a link inside the test's folder, so that every process of the test
    // names that folder on its command line and the teardown can find it.
    stub_ = home_ / "bin" / "tessaline-agentd";
    fs::create_directories(stub_.parent_path());
    fs::create_symlink(AGENTD_PROGRAM, stub_);
    uid_ = std::to_string(::getuid());
  }

  void TearDown() override {
    for (const auto& label : loaded_) (void)launchctl({"bootout", service(label)});
    // Anything still running from this test's folder is a supervisor or job left behind.
    auto left = runner_.run_captured({.argv = {"pgrep", "-f", "--", root_.path().string()}, .timeout = 10s});
    ASSERT_TRUE(left) << left.error();
    const std::string pids = text(left->out);
    EXPECT_TRUE(pids.empty()) << "left behind: " << pids;
    std::istringstream in(pids);
    for (pid_t pid; in >> pid;) ::kill(pid, SIGKILL);
  }

  Environment env() const {
    Environment env = Environment::current();
    env.set("HOME", home_.string());
    env.set("XDG_RUNTIME_DIR", runtime_.string());
    env.set("TESSALINE_LAUNCHCTL_TEST_MS_PER_SECOND", std::to_string(kMsPerSecond));
    return env;
  }

  std::string service(const std::string& label = kLabel) const { return "gui/" + uid_ + "/" + label; }
  std::string domain() const { return "gui/" + uid_; }
  fs::path out_log() const { return logs_ / "agentd.out.log"; }
  fs::path state_dir() const { return runtime_ / "tessaline-launchctl"; }

  // Runs launchctl captured. The time limit is only a guard: a run whose output stays open
  // (a supervisor holding it) fails here instead of hanging.
  ProcessOutput launchctl(std::vector<std::string> args, std::optional<Environment> environment = std::nullopt) {
    args.insert(args.begin(), LAUNCHCTL_PROGRAM);
    auto output = runner_.run_captured({.argv = args, .environment = environment.value_or(env()), .timeout = 30s});
    EXPECT_TRUE(output) << args[1] << ": " << output.error();
    return output ? *output : ProcessOutput{ExitStatus::exited(-1), {}, {}};
  }

  fs::path write_plist(const JobSpec& spec, const std::string& name = "job.plist") {
    std::vector<std::string> arguments = spec.arguments;
    if (arguments.empty()) arguments = {stub_.string(), "run"};
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    body += "    <key>Label</key>\n    <string>" + xml_escaped(spec.label) + "</string>\n";
    body += "    <key>ProgramArguments</key>\n    <array>\n";
    for (const auto& argument : arguments) body += "        <string>" + xml_escaped(argument) + "</string>\n";
    body += "    </array>\n";
    if (!spec.environment.empty()) {
      body += "    <key>EnvironmentVariables</key>\n    <dict>\n";
      for (const auto& [name, value] : spec.environment) {
        body += "        <key>" + name + "</key>\n        <string>" + xml_escaped(value) + "</string>\n";
      }
      body += "    </dict>\n";
    }
    body += std::string("    <key>RunAtLoad</key>\n    ") + (spec.run_at_load ? "<true/>" : "<false/>") + "\n";
    if (!spec.keep_alive.empty()) body += "    <key>KeepAlive</key>\n    " + spec.keep_alive + "\n";
    body += "    <key>ThrottleInterval</key>\n    <integer>" + std::to_string(spec.throttle) + "</integer>\n";
    body += "    <key>StandardOutPath</key>\n    <string>" + xml_escaped(spec.out_log.value_or(out_log()).string()) +
            "</string>\n";
    body += "    <key>StandardErrorPath</key>\n    <string>" + xml_escaped((logs_ / "agentd.err.log").string()) +
            "</string>\n";
    body += "    <key>ProcessType</key>\n    <string>Background</string>\n</dict>\n</plist>\n";
    return root_.write("definitions/" + name, body);
  }

  // Bootstraps `plist`, expects success, and remembers the label for the teardown.
  void bootstrap(const fs::path& plist, const std::string& label = kLabel) {
    loaded_.push_back(label);
    const ProcessOutput out = launchctl({"bootstrap", domain(), plist.string()});
    ASSERT_EQ(out.status, ExitStatus::exited(0)) << text(out.err);
  }

  std::string print(const std::string& label = kLabel) {
    const ProcessOutput out = launchctl({"print", service(label)});
    EXPECT_EQ(out.status, ExitStatus::exited(0)) << text(out.err);
    return text(out.out);
  }

  // Waits for the stub's `count`-th start line in the out log.
  std::vector<Start> wait_for_starts(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::vector<Start> starts;
    eventually([&] { return (starts = starts_in(out_log())).size() >= count; }, limit);
    return starts;
  }

  std::vector<std::string> pgrep_test_folder() {
    auto found = runner_.run_captured({.argv = {"pgrep", "-f", "--", root_.path().string()}, .timeout = 10s});
    std::vector<std::string> pids;
    if (!found) return pids;
    std::istringstream in(text(found->out));
    for (std::string pid; in >> pid;) pids.push_back(pid);
    return pids;
  }

  TempDir root_;
  fs::path home_, runtime_, logs_, stub_;
  std::string uid_;
  std::vector<std::string> loaded_;
  SystemProcessRunner runner_;
};

TEST_F(LaunchctlTest, JobNotLoadedGivesLaunchdsStatusesAndTexts) {
  const fs::path plist = write_plist({});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::string not_found = "Could not find service \"" + kLabel + "\" in domain for user gui: " + uid_ + "\n";
  const Case cases[] = {
      {{"print", service()}, 113, not_found},
      {{"kickstart", "-k", service()}, 113, not_found},
      {{"kickstart", service()}, 113, not_found},
      {{"bootout", service()}, 3, "Boot-out failed: 3: No such process\n"},
      {{"bootout", domain(), plist.string()}, 3, "Boot-out failed: 3: No such process\n"},
  };
  for (const Case& c : cases) {
    const ProcessOutput out = launchctl(c.args);
    EXPECT_EQ(out.status, ExitStatus::exited(c.status)) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(text(out.err), c.message) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(text(out.out), "") << c.args[0];
  }
  // Enabling needs no loaded job.
  EXPECT_EQ(launchctl({"enable", service()}).status, ExitStatus::exited(0));
}

TEST_F(LaunchctlTest, TargetsOfOtherUsersAndMalformedCommandsAreRefused) {
  const fs::path plist = write_plist({});
  const std::string other = std::to_string(::getuid() + 1);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"print", "gui/" + other + "/" + kLabel}, 1, "Not permitted: gui/" + other},
      {{"bootstrap", "gui/" + other, plist.string()}, 1, "Not permitted: gui/" + other},
      {{"bootout", "gui/" + other + "/" + kLabel}, 1, "Not permitted"},
      {{"kickstart", "-k", "gui/" + other + "/" + kLabel}, 1, "Not permitted"},
      {{"enable", "gui/" + other + "/" + kLabel}, 1, "Not permitted"},
      {{"print", "user/" + uid_ + "/" + kLabel}, 64, "Unrecognized target specifier"},
      {{"print", domain()}, 64, "expected a service target"},
      {{"bootstrap", service(), plist.string()}, 64, "expected a domain target"},
      {{"bootstrap", domain()}, 64, "usage:"},
      {{"kickstart", "-x", service()}, 64, "usage:"},
      {{"frobnicate"}, 64, "usage:"},
      {{}, 64, "usage:"},
  };
  for (const Case& c : cases) {
    const ProcessOutput out = launchctl(c.args);
    const std::string name = c.args.empty() ? "(none)" : c.args[0] + " " + c.args.back();
    EXPECT_EQ(out.status, ExitStatus::exited(c.status)) << name << ": " << text(out.err);
    EXPECT_NE(text(out.err).find(c.message), std::string::npos) << name << ": " << text(out.err);
  }
  EXPECT_EQ(launchctl({"print", service()}).status, ExitStatus::exited(113)) << "nothing was loaded";
}

TEST_F(LaunchctlTest, BootstrapStartsTheJobAndReturnsWhileItRuns) {
  const fs::path plist = write_plist({});
  // A supervisor holding the captured output would keep this call from returning before the
  // runner's time limit.
  bootstrap(plist);
  const auto starts = wait_for_starts(1);
  ASSERT_EQ(starts.size(), 1u) << read_text(out_log());
  const std::string printed = print();
  EXPECT_EQ(pid_in(printed), starts[0].pid) << printed;
  EXPECT_NE(printed.find("\tstate = running\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("\tpath = " + plist.string() + "\n"), std::string::npos) << printed;
  EXPECT_TRUE(alive(starts[0].pid));

  // The job lives in a session of its own, not the caller's.
  EXPECT_NE(::getsid(starts[0].pid), ::getsid(0));

  const ProcessOutput again = launchctl({"bootstrap", domain(), plist.string()});
  EXPECT_EQ(again.status, ExitStatus::exited(5));
  EXPECT_EQ(text(again.err).rfind("Bootstrap failed: 5: Input/output error\n", 0), 0u) << text(again.err);
  EXPECT_EQ(pid_in(print()), starts[0].pid) << "the loaded job is left alone";
  EXPECT_EQ(starts_in(out_log()).size(), 1u);

  // The state directory holds the job, privately; the job's output is its owner's only.
  struct stat st {};
  ASSERT_EQ(::lstat(state_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::exists(state_dir() / (kLabel + ".json")));
  for (const char* log : {"agentd.out.log", "agentd.err.log"}) {
    ASSERT_EQ(::lstat((logs_ / log).c_str(), &st), 0) << log;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << log;
  }
}

TEST_F(LaunchctlTest, DefinitionsThatCannotBeLoadedAreReportedAndNothingIsLoaded) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // empty: no file
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"missing.plist", std::nullopt, 2, "No such file or directory (os error 2)"},
      {"garbage.plist", "not a property list at all", 22, "not a property list"},
      {"no-program.plist",
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>" + kLabel +
           "</string></dict></plist>",
       22, "ProgramArguments is missing"},
  };
  for (const Case& c : cases) {
    const fs::path path = root_.path() / c.name;
    if (c.content) root_.write(c.name, *c.content);
    const ProcessOutput out = launchctl({"bootstrap", domain(), path.string()});
    EXPECT_EQ(out.status, ExitStatus::exited(c.status)) << c.name << ": " << text(out.err);
    EXPECT_NE(text(out.err).find(path.string()), std::string::npos) << c.name << ": " << text(out.err);
    EXPECT_NE(text(out.err).find(c.message), std::string::npos) << c.name << ": " << text(out.err);
    EXPECT_EQ(launchctl({"print", service()}).status, ExitStatus::exited(113)) << c.name;
  }
}

TEST_F(LaunchctlTest, KickstartRestartsWithKillFlagAndOtherwiseOnlyStartsAStoppedJob) {
  bootstrap(write_plist({}));
  const auto first = wait_for_starts(1);
  ASSERT_EQ(first.size(), 1u);

  // Without -k a running job is left as it is.
  EXPECT_EQ(launchctl({"kickstart", service()}).status, ExitStatus::exited(0));
  EXPECT_EQ(pid_in(print()), first[0].pid);

  const ProcessOutput kicked = launchctl({"kickstart", "-k", service()});
  ASSERT_EQ(kicked.status, ExitStatus::exited(0)) << text(kicked.err);
  const pid_t second = pid_in(print());
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first[0].pid);
  EXPECT_FALSE(alive(first[0].pid));
  const auto starts = wait_for_starts(2);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].pid, second);
  // The old process was asked to stop (SIGTERM) and ended cleanly.
  const std::string log = read_text(out_log());
  EXPECT_LT(log.find("stopping on request"), log.find("pid " + std::to_string(second))) << log;
}

TEST_F(LaunchctlTest, BootoutStopsTheJobForGood) {
  const fs::path plist = write_plist({});
  bootstrap(plist);
  const auto starts = wait_for_starts(1);
  ASSERT_EQ(starts.size(), 1u);
  const pid_t supervisor = supervisor_in(print());
  ASSERT_NE(supervisor, 0);

  const ProcessOutput out = launchctl({"bootout", service()});
  ASSERT_EQ(out.status, ExitStatus::exited(0)) << text(out.err);
  EXPECT_FALSE(alive(starts[0].pid));
  EXPECT_FALSE(alive(supervisor));
  EXPECT_EQ(launchctl({"print", service()}).status, ExitStatus::exited(113));
  EXPECT_FALSE(fs::exists(state_dir() / (kLabel + ".sock")));
  EXPECT_FALSE(fs::exists(state_dir() / (kLabel + ".json")));

  // Well past the throttle interval nothing has come back.
  std::this_thread::sleep_for(scaled(3));
  EXPECT_EQ(starts_in(out_log()).size(), 1u) << read_text(out_log());
  EXPECT_TRUE(pgrep_test_folder().empty());

  // The definition can be loaded again, and booted out by its path as well.
  bootstrap(plist);
  EXPECT_EQ(wait_for_starts(2).size(), 2u);
  EXPECT_EQ(launchctl({"bootout", domain(), plist.string()}).status, ExitStatus::exited(0));
  EXPECT_EQ(launchctl({"print", service()}).status, ExitStatus::exited(113));
}

TEST_F(LaunchctlTest, JobThatIgnoresTheStopRequestIsKilledAfterTheGracePeriod) {
  const fs::path log = root_.path() / "stubborn.log";
  // Ignores SIGTERM; says when it is ready so that the test does not race the trap.
  bootstrap(write_plist({.arguments = {"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.1; done"},
                         .keep_alive = "<true/>",
                         .out_log = log}));
  ASSERT_TRUE(eventually([&] { return read_text(log) == "ready\n"; }));
  const pid_t job = pid_in(print());
  ASSERT_NE(job, 0);

  const auto asked = std::chrono::steady_clock::now();
  const ProcessOutput out = launchctl({"bootout", service()});
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(out.status, ExitStatus::exited(0)) << text(out.err);
  EXPECT_FALSE(alive(job));
  // The job was given the whole grace period before it was killed.
  EXPECT_GE(took, scaled(5)) << "killed before the grace period was over";
  EXPECT_EQ(launchctl({"print", service()}).status, ExitStatus::exited(113));
  EXPECT_EQ(read_text(log), "ready\n") << "KeepAlive does not bring back a job that was stopped on request";
}

TEST_F(LaunchctlTest, CleanExitIsNotRestarted) {
  bootstrap(write_plist({.environment = {{"TESSALINE_AGENTD_TEST_EXIT_CODE", "0"}}}));
  ASSERT_TRUE(eventually([&] { return print().find("\tstate = not running\n") != std::string::npos; }));
  std::this_thread::sleep_for(scaled(3));  // longer than the throttle interval of 1 s
  EXPECT_EQ(starts_in(out_log()).size(), 1u) << read_text(out_log());
  const std::string printed = print();
  EXPECT_NE(printed.find("\tlast exit code = 0\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("\tstate = not running\n"), std::string::npos) << printed;

  // Still loaded: kickstart without -k starts the stopped job.
  EXPECT_EQ(launchctl({"kickstart", service()}).status, ExitStatus::exited(0));
  EXPECT_EQ(wait_for_starts(2).size(), 2u);
}

TEST_F(LaunchctlTest, CrashIsRestartedAfterTheThrottleIntervalAndNotSooner) {
  // The stub exits with status 1 about 200 ms after each start; with a throttle interval of
  // 5 (scaled: 500 ms) the next start comes that long after the previous one, not at the exit.
  bootstrap(write_plist({.environment = {{"TESSALINE_AGENTD_TEST_EXIT_CODE", "1"}}, .throttle = 5}));
  // Between the exit and the next start, print says so in launchd's words.
  EXPECT_TRUE(eventually([&] { return print().find("\tstate = spawn scheduled\n") != std::string::npos; }))
      << print();
  const auto starts = wait_for_starts(3);
  ASSERT_GE(starts.size(), 3u) << read_text(out_log());
  for (std::size_t i = 1; i < 3; ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(starts[i].at - starts[i - 1].at);
    // Measured on the stub's side, after exec, so a start's own delay can shorten a gap a little.
    EXPECT_GE(gap, scaled(5) * 9 / 10) << "start " << i << "\n" << read_text(out_log());
    EXPECT_NE(starts[i].pid, starts[i - 1].pid);
  }
  EXPECT_NE(print().find("\tlast exit code = 1\n"), std::string::npos);
}

TEST_F(LaunchctlTest, DeathBySignalFromOutsideIsRestarted) {
  bootstrap(write_plist({.throttle = 1}));
  const auto first = wait_for_starts(1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(::kill(first[0].pid, SIGKILL), 0);
  const auto starts = wait_for_starts(2);
  ASSERT_EQ(starts.size(), 2u) << read_text(out_log());
  EXPECT_TRUE(alive(starts[1].pid));
  const std::string printed = print();
  EXPECT_EQ(pid_in(printed), starts[1].pid);
  EXPECT_NE(printed.find("\tlast terminating signal = Killed: 9\n"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("\tlast exit code"), std::string::npos) << printed;
}

TEST_F(LaunchctlTest, JobSeesTheBaseEnvironmentAndTheDefinitionsVariablesOnly) {
  struct passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  const fs::path tmp = root_.path() / "tmp";
  fs::create_directories(tmp);
  Environment caller = env();
  caller.set("TMPDIR", tmp.string());
  caller.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_.path() / "bus").string());
  caller.set("TESSALINE_CALLER_ONLY", "must not reach the job");
  caller.set("USER", "someone-else");

  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> definition;
    std::map<std::string, std::string> expected_changes;  // over the base
  };
  const std::map<std::string, std::string> base = {
      {"HOME", home_.string()},
      {"USER", account->pw_name},
      {"LOGNAME", account->pw_name},
      {"SHELL", account->pw_shell},
      {"TMPDIR", tmp.string()},
      {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_.path() / "bus").string()},
      {"XDG_RUNTIME_DIR", runtime_.string()},
  };
  const Case cases[] = {
      {"base only, program found on the default PATH", {"sh", "-c", "pwd; env"}, {}, {}},
      {"definition over the base",
       {"/bin/sh", "-c", "pwd; env"},
       {{"HOME", "/elsewhere"}, {"PATH", "/bin:/usr/bin"}, {"EXTRA", "a b&c"}},
       {{"HOME", "/elsewhere"}, {"PATH", "/bin:/usr/bin"}, {"EXTRA", "a b&c"}}},
  };
  for (const Case& c : cases) {
    const std::string label = "com.tessaline.env" + std::to_string(&c - cases);
    const fs::path log = root_.path() / (label + ".log");
    const fs::path plist = write_plist(
        {.label = label, .arguments = c.arguments, .environment = c.definition, .keep_alive = "", .out_log = log},
        label + ".plist");
    loaded_.push_back(label);
    const ProcessOutput out = launchctl({"bootstrap", domain(), plist.string()}, caller);
    ASSERT_EQ(out.status, ExitStatus::exited(0)) << c.name << ": " << text(out.err);
    ASSERT_TRUE(eventually([&] { return print(label).find("\tstate = not running\n") != std::string::npos; }))
        << c.name;

    std::map<std::string, std::string> expected = base;
    for (const auto& [name, value] : c.expected_changes) expected[name] = value;
    std::map<std::string, std::string> seen;
    std::istringstream lines(read_text(log));
    std::string first;
    std::getline(lines, first);
    EXPECT_EQ(first, "/") << c.name << ": the working directory";
    for (std::string line; std::getline(lines, line);) {
      const std::size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = line.substr(0, eq);
      if (name == "PWD" || name == "SHLVL" || name == "_" || name == "OLDPWD") continue;  // the shell's own
      seen[name] = line.substr(eq + 1);
    }
    EXPECT_EQ(seen, expected) << c.name << "\n" << read_text(log);
  }
}

TEST_F(LaunchctlTest, StateDirectoryThatOthersCouldTouchIsRefused) {
  const fs::path plist = write_plist({});
  const fs::path good = root_.path() / "good";
  fs::create_directories(good);
  fs::permissions(good, fs::perms::owner_all, fs::perm_options::replace);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string reason;
    bool needs_root;
  };
  const Case cases[] = {
      {"mode 0777",
       [](const fs::path& dir) {
         fs::create_directory(dir);
         ::chmod(dir.c_str(), 0777);
       },
       "its mode 0777 lets others in", false},
      {"mode 0750",
       [](const fs::path& dir) {
         fs::create_directory(dir);
         ::chmod(dir.c_str(), 0750);
       },
       "its mode 0750 lets others in", false},
      {"owned by someone else",
       [](const fs::path& dir) {
         fs::create_directory(dir);
         ::chmod(dir.c_str(), 0700);
         ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
       },
       "it belongs to uid 65534", true},
      {"a symbolic link to a private directory", [&](const fs::path& dir) { fs::create_directory_symlink(good, dir); },
       "it is a symbolic link", false},
      {"a file", [&](const fs::path& dir) { root_.write(dir.lexically_relative(root_.path()).string(), "x"); },
       "it is not a directory", false},
  };
  for (const Case& c : cases) {
    if (c.needs_root && ::getuid() != 0) continue;  // only root can give a folder away
    const fs::path runtime = root_.path() / ("run-" + std::to_string(&c - cases));
    fs::create_directories(runtime);
    const fs::path dir = runtime / "tessaline-launchctl";
    c.make(dir);
    Environment environment = env();
    environment.set("XDG_RUNTIME_DIR", runtime.string());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"print", service()}, {"bootstrap", domain(), plist.string()}}) {
      const ProcessOutput out = launchctl(args, environment);
      EXPECT_EQ(out.status, ExitStatus::exited(1)) << c.name << ", " << args[0] << ": " << text(out.err);
      EXPECT_NE(text(out.err).find("refusing the state directory " + dir.string() + ": " + c.reason),
                std::string::npos)
          << c.name << ", " << args[0] << ": " << text(out.err);
    }
    EXPECT_TRUE(fs::is_empty(good)) << c.name << ": nothing written through the link";
  }
  EXPECT_TRUE(pgrep_test_folder().empty()) << "no supervisor was started";
}

// Without XDG_RUNTIME_DIR the state lives in the user's home folder: a folder that someone else
// made first under the name a shared folder would have offered (/tmp/tessaline-launchctl-<uid>)
// cannot deny the user control of the daemon. Root runs the user's side as "nobody", so that
// the planted folder can belong to someone else; another user can plant only a folder open to all.
TEST_F(LaunchctlTest, WithoutARuntimeDirectoryTheStateLivesInTheHomeFolderWhateverOthersPlantInTmp) {
  const bool root = ::getuid() == 0;
  const uid_t uid = root ? 65534 : ::getuid();
  const fs::path planted = "/tmp/tessaline-launchctl-" + std::to_string(uid);
  if (fs::exists(fs::symlink_status(planted))) {
    GTEST_SKIP() << planted << " exists already; it is not this test's to replace";
  }

  struct Case {
    std::string name;
    mode_t mode;
    bool someone_else;  // owned by root while the user is "nobody"
  };
  std::vector<Case> cases = {{"open to everyone", 0777, false}};
  if (root) cases.push_back({"another user's", 0700, true});

  // The user's home, reachable by that user through the test's folder.
  ::chmod(root_.path().c_str(), 0755);
  const fs::path home = root_.path() / "user-home";
  const fs::path logs = home / "Library/Logs/Tessaline";
  fs::create_directories(logs);
  const fs::path plist = home / "job.plist";
  fs::copy_file(write_plist({.out_log = logs / "agentd.out.log"}), plist);
  if (root) {
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0);
    }
    ASSERT_EQ(::chown(home.c_str(), uid, uid), 0);
  }
  Environment user;
  for (const char* name : {"PATH", "LANG"}) {
    if (auto value = Environment::current().get(name)) user.set(name, *value);
  }
  user.set("HOME", home.string());
  user.set("TESSALINE_LAUNCHCTL_TEST_MS_PER_SECOND", std::to_string(kMsPerSecond));
  const std::string id = std::to_string(uid);
  const auto as_user = [&](std::vector<std::string> args) {
    std::vector<std::string> argv;
    if (root) argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
    argv.push_back(LAUNCHCTL_PROGRAM);
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = runner_.run_captured({.argv = argv, .environment = user, .timeout = 30s});
    EXPECT_TRUE(out) << args[0] << ": " << out.error();
    return out ? *out : ProcessOutput{ExitStatus::exited(-1), {}, {}};
  };
  const std::string service = "gui/" + id + "/" + kLabel;

  // Whatever fails below, the planted folder does not outlive the test.
  struct RemovePlanted {
    fs::path path;
    ~RemovePlanted() { ::rmdir(path.c_str()); }
  } const remove_planted{planted};
  for (const Case& c : cases) {
    ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0) << c.name;
    ASSERT_EQ(::chmod(planted.c_str(), c.mode), 0) << c.name;
    if (root && !c.someone_else) {
      ASSERT_EQ(::chown(planted.c_str(), uid, uid), 0) << c.name;
    }

    const ProcessOutput loaded = as_user({"bootstrap", "gui/" + id, plist.string()});
    EXPECT_EQ(loaded.status, ExitStatus::exited(0)) << c.name << ": " << text(loaded.err);
    const ProcessOutput printed = as_user({"print", service});
    EXPECT_EQ(printed.status, ExitStatus::exited(0)) << c.name << ": " << text(printed.err);
    EXPECT_TRUE(eventually([&] { return pid_in(text(as_user({"print", service}).out)) != 0; })) << c.name;
    const ProcessOutput stopped = as_user({"bootout", service});
    EXPECT_EQ(stopped.status, ExitStatus::exited(0)) << c.name << ": " << text(stopped.err);
    EXPECT_EQ(as_user({"print", service}).status, ExitStatus::exited(113)) << c.name;

    struct stat st {};
    ASSERT_EQ(::lstat((home / ".local/state/tessaline-launchctl").c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
    EXPECT_EQ(st.st_uid, uid) << c.name;
    EXPECT_TRUE(fs::is_empty(planted)) << c.name << ": the planted folder was used";
    ASSERT_EQ(::rmdir(planted.c_str()), 0) << c.name;
  }
}

TEST(LaunchctlStateDir, ThePlaceFollowsTheRuntimeDirectoryElseTheHomeFolderNeverTmp) {
  const struct {
    const char* name;
    const char* runtime;
    const char* home;
    std::string account_home;
    std::optional<std::string> path;  // nothing: no place
    bool make_parents;
  } cases[] = {
      {"runtime directory", "/run/user/7", "/home/a", "/home/b", "/run/user/7/tessaline-launchctl", false},
      {"no runtime directory", nullptr, "/home/a", "/home/b", "/home/a/.local/state/tessaline-launchctl", true},
      {"relative runtime directory", "run", "/home/a", "", "/home/a/.local/state/tessaline-launchctl", true},
      {"empty runtime directory", "", "/home/a", "", "/home/a/.local/state/tessaline-launchctl", true},
      {"no HOME: the account's", nullptr, nullptr, "/home/b", "/home/b/.local/state/tessaline-launchctl", true},
      {"relative HOME: the account's", nullptr, "home", "/home/b", "/home/b/.local/state/tessaline-launchctl", true},
      {"no home at all", nullptr, nullptr, "", std::nullopt, false},
      {"only relative homes", nullptr, "", "b", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto place = state_dir_place(c.runtime, c.home, c.account_home);
    if (!c.path) {
      EXPECT_FALSE(place) << c.name;
      continue;
    }
    ASSERT_TRUE(place) << c.name << ": " << place.error();
    EXPECT_EQ(place->path, fs::path(*c.path)) << c.name;
    EXPECT_EQ(place->make_parents, c.make_parents) << c.name;
  }
}

TEST_F(LaunchctlTest, ConcurrentBootstrapsLoadTheJobOnce) {
  const fs::path plist = write_plist({});
  loaded_.push_back(kLabel);
  constexpr int kRuns = 4;
  std::vector<ProcessOutput> outputs(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] { outputs[i] = launchctl({"bootstrap", domain(), plist.string()}); });
  }
  for (auto& thread : threads) thread.join();
  int loaded = 0;
  for (const auto& out : outputs) {
    if (out.status == ExitStatus::exited(0)) {
      ++loaded;
    } else {
      EXPECT_EQ(out.status, ExitStatus::exited(5)) << text(out.err);
    }
  }
  EXPECT_EQ(loaded, 1);
  ASSERT_EQ(wait_for_starts(1).size(), 1u);
  EXPECT_EQ(pgrep_test_folder().size(), 2u) << "one supervisor and one job";
  EXPECT_EQ(starts_in(out_log()).size(), 1u);
}

TEST_F(LaunchctlTest, SupervisorThatDiesOrIsTerminatedLeavesNoLoadedJobBehind) {
  const fs::path plist = write_plist({});
  struct Case {
    int signal;
    bool socket_left;  // a supervisor killed outright cannot tidy up; launchctl does it later
    bool last_words;   // nor move the job's last output: nobody reads its pipe any more
  };
  const Case cases[] = {{SIGKILL, true, false}, {SIGTERM, false, true}};
  std::size_t runs = 0;
  for (const Case& c : cases) {
    bootstrap(plist);
    const auto starts = wait_for_starts(++runs);
    ASSERT_EQ(starts.size(), runs);
    const pid_t job = starts.back().pid;
    const pid_t supervisor = supervisor_in(print());
    ASSERT_NE(supervisor, 0);
    ASSERT_EQ(::kill(supervisor, c.signal), 0);

    // The job is told to stop (by the kernel when its supervisor dies) and ends.
    EXPECT_TRUE(eventually([&] { return !alive(job) && !alive(supervisor); })) << c.signal;
    if (c.last_words) {
      EXPECT_TRUE(eventually([&] {
        const std::string log = read_text(out_log());
        return log.find("stopping on request", log.find("pid " + std::to_string(job))) != std::string::npos;
      })) << c.signal << "\n" << read_text(out_log());
    }
    EXPECT_EQ(fs::exists(state_dir() / (kLabel + ".sock")), c.socket_left) << c.signal;
    EXPECT_EQ(launchctl({"print", service()}).status, ExitStatus::exited(113)) << c.signal;
    EXPECT_FALSE(fs::exists(state_dir() / (kLabel + ".sock"))) << c.signal;
  }
  bootstrap(plist);
  EXPECT_EQ(wait_for_starts(runs + 1).size(), runs + 1);
}

TEST_F(LaunchctlTest, MissingLogFolderSendsOutputNowhereAndTheJobStillRuns) {
  const fs::path missing = root_.path() / "no-such-folder" / "agentd.out.log";
  bootstrap(write_plist({.out_log = missing}));
  std::string printed;
  ASSERT_TRUE(eventually([&] { return pid_in(printed = print()) != 0; })) << printed;
  EXPECT_TRUE(alive(pid_in(printed)));
  EXPECT_FALSE(fs::exists(missing.parent_path()));
}

// A job floods its output files line by line, as fast as it can, through many rotations at a
// small cap: each file keeps at most the generations asked for and never more than the cap,
// every line arrives whole and in order with none missing, and what the job writes after the
// flood still arrives. bench/log_rotation.sh does the same at the real cap.
TEST_F(LaunchctlTest, OutputFilesAreRotatedPastTheCapWhileTheJobKeepsWriting) {
  constexpr std::size_t kLine = 100;
  constexpr std::uint64_t kCap = 256 * 1024;
  constexpr std::uint64_t kPerStream = 8 * 1024 * 1024;
  const fs::path flood = home_ / "bin" / "log_flood";
  fs::create_symlink(LOG_FLOOD_PROGRAM, flood);
  const fs::path flooded = root_.path() / "flooded";
  Environment environment = env();
  environment.set("TESSALINE_LAUNCHCTL_TEST_LOG_CAP_BYTES", std::to_string(kCap));
  environment.set("TESSALINE_LAUNCHCTL_TEST_LOG_GENERATIONS", "3");
  loaded_.push_back(kLabel);
  const fs::path plist = write_plist(
      {.arguments = {flood.string(), std::to_string(kPerStream), std::to_string(kLine), flooded.string()}});
  const ProcessOutput out = launchctl({"bootstrap", domain(), plist.string()}, environment);
  ASSERT_EQ(out.status, ExitStatus::exited(0)) << text(out.err);

  const std::map<std::string, fs::path> streams = {{"out", out_log()}, {"err", logs_ / "agentd.err.log"}};
  const auto generation = [](const fs::path& file, int n) { return fs::path(file.string() + "." + std::to_string(n)); };
  const auto size = [](const fs::path& file) {
    std::error_code error;
    const auto bytes = fs::file_size(file, error);
    return error ? std::uintmax_t{0} : bytes;
  };

  // The flood written, the last rotation it caused over (the files settle below the cap), the
  // job writes once more.
  ASSERT_TRUE(eventually([&] { return fs::exists(flooded); }, 60s)) << "the flood never ended: " << print();
  ASSERT_TRUE(eventually([&] { return size(out_log()) < kCap && size(logs_ / "agentd.err.log") < kCap; }));
  const pid_t job = pid_in(print());
  ASSERT_NE(job, 0);
  ASSERT_EQ(::kill(job, SIGUSR1), 0);
  ASSERT_TRUE(eventually([&] {
    for (const auto& [name, file] : streams) {
      if (!read_text(file).ends_with(name + " after\n")) return false;
    }
    return !alive(job);
  })) << "the job's output stopped arriving";

  // The supervisor gone, nothing rotates any more while the files are read; it left nothing
  // of its own beside them.
  ASSERT_EQ(launchctl({"bootout", service()}).status, ExitStatus::exited(0));
  for (const auto& entry : fs::directory_iterator(logs_)) {
    EXPECT_NE(entry.path().filename().native().front(), '.') << entry.path();
  }

  for (const auto& [name, file] : streams) {
    SCOPED_TRACE(name);
    for (int n = 1; n <= 3; ++n) EXPECT_TRUE(fs::exists(generation(file, n))) << n;
    EXPECT_FALSE(fs::exists(generation(file, 4)));
    std::string all;
    for (int n = 3; n >= 1; --n) all += read_text(generation(file, n));
    all += read_text(file);
    EXPECT_EQ(all.find('\0'), std::string::npos) << "a hole in a file";

    // Whole lines in rising order, the end of the flood, then the line written after it.
    std::istringstream lines(all);
    std::string line;
    long previous = -1;
    long lost = 0;
    std::size_t count = 0;
    const std::regex shape(name + R"( (\d{9}) x+)");
    std::smatch m;
    while (std::getline(lines, line) && line != name + " end" && line != name + " after") {
      ASSERT_EQ(line.size() + 1, kLine) << "torn line after " << previous << ": " << line.substr(0, 40);
      ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 40);
      const long number = std::stol(m[1]);
      ASSERT_GT(number, previous) << "out of order";
      if (previous >= 0) lost += number - previous - 1;
      previous = number;
      ++count;
    }
    EXPECT_EQ(line, name + " end");
    std::getline(lines, line);
    EXPECT_EQ(line, name + " after");
    EXPECT_FALSE(std::getline(lines, line)) << "lines after the last one";
    // The generations and the live file hold the end of the flood: more than two caps' worth.
    EXPECT_GE(count * kLine, 2 * kCap);
    EXPECT_EQ(lost, 0) << "lines missing among the " << count << " kept";
    for (int n = 1; n <= 3; ++n) EXPECT_LE(size(generation(file, n)), kCap) << n;
  }
}

TEST_F(LaunchctlTest, LoginLoadsEveryAgentNotLoadedYet) {
  const fs::path agents = home_ / "Library" / "LaunchAgents";
  const std::string a = "com.tessaline.a";
  const std::string b = "com.tessaline.b";
  fs::copy_file(write_plist({.label = a, .out_log = root_.path() / "a.log"}, "a.plist"), agents / "a.plist");
  fs::copy_file(write_plist({.label = b, .out_log = root_.path() / "b.log"}, "b.plist"), agents / "b.plist");
  root_.write("home/Library/LaunchAgents/notes.txt", "not a definition");
  loaded_ = {a, b};
  bootstrap(agents / "b.plist", b);
  std::string printed;
  ASSERT_TRUE(eventually([&] { return pid_in(printed = print(b)) != 0; }));
  const pid_t b_pid = pid_in(printed);

  const ProcessOutput out = launchctl({"bootstrap-login"});
  EXPECT_EQ(out.status, ExitStatus::exited(0)) << text(out.err);
  EXPECT_EQ(text(out.err), "");
  EXPECT_TRUE(eventually([&] { return pid_in(print(a)) != 0; }));
  EXPECT_EQ(pid_in(print(b)), b_pid) << "an agent already loaded is left alone";

  // A broken definition is reported; the others are still loaded.
  launchctl({"bootout", service(a)});
  root_.write("home/Library/LaunchAgents/broken.plist", "garbage");
  const ProcessOutput broken = launchctl({"bootstrap-login"});
  EXPECT_EQ(broken.status, ExitStatus::exited(22)) << text(broken.err);
  EXPECT_NE(text(broken.err).find("broken.plist: not a property list"), std::string::npos) << text(broken.err);
  EXPECT_EQ(launchctl({"print", service(a)}).status, ExitStatus::exited(0));
}

}  // namespace
}  // namespace tessaline::launchctl
