// tessaline-agentd: a small stand-in for the agent daemon that the application installs and
// runs under launchd. It honours the daemon's contract with the application and does no work:
//
//   tessaline-agentd version   prints its version and a line feed, exits 0
//   tessaline-agentd run       says it started (pid, version), reads its pairing
//                              ($HOME/Library/Application Support/Tessaline/agentd.json) and
//                              whether its token can be found, says so in one line (never
//                              showing the token), then runs until SIGTERM or SIGINT and
//                              exits 0
//
// The token comes from the file named by TESSALINE_AGENTD_TOKEN_FILE when that variable is
// non-blank, else from the credential store. Nothing is read again while it runs: a new
// pairing takes effect at the next start.
//
// Test-only variables (the application never sets them):
//   TESSALINE_AGENTD_TEST_EXIT_CODE=<n>  "run" exits with n about 200 ms after starting, unless
//                                        SIGTERM comes first: shows a crash to the supervisor
//   TESSALINE_AGENTD_TEST_VERSION=<text> the version text, for install tests
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "pairing.h"
#include "daemon_manager/pairing.h"
#include "platform/credential_store.h"

namespace {

constexpr std::string_view kBuildVersion = TESSALINE_AGENTD_VERSION;

void line(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string version() {
  const char* test_version = std::getenv("TESSALINE_AGENTD_TEST_VERSION");
  if (test_version != nullptr && test_version[0] != '\0') return test_version;
  return std::string(kBuildVersion);
}

std::optional<int> test_exit_code() {
  const char* text = std::getenv("TESSALINE_AGENTD_TEST_EXIT_CODE");
  if (text == nullptr) return std::nullopt;
  const std::string_view value(text);
  int code = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), code);
  if (error != std::errc() || end != value.data() + value.size() || code < 0 || code > 255) return std::nullopt;
  return code;
}

// UTC with milliseconds, so that the log shows how far apart two starts were.
std::string now_text() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  ::gmtime_r(&now.tv_sec, &parts);
  char text[40];
  const std::size_t used = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(text + used, sizeof text - used, ".%03ldZ", now.tv_nsec / 1'000'000);
  return text;
}

void report_pairing() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    line("not paired: HOME is not set");
    return;
  }
  const auto config = std::filesystem::path(home) / "Library" / "Application Support" / "Tessaline" / "agentd.json";
  auto pairing = tessaline::agentd::read_pairing(config);
  if (!pairing) {
    line("not paired: " + pairing.error());
    return;
  }
  const auto store = tessaline::platform::secret_service_store();
  const auto token = tessaline::agentd::find_token(
      *pairing, std::getenv("TESSALINE_AGENTD_TOKEN_FILE"), [&store](std::string_view account) {
        return store->lookup(tessaline::daemon_manager::kCredentialService, account);
      });
  const std::string who = "paired as " + pairing->daemon_id + ", backend " + pairing->backend_url;
  line(token.present ? who + ", token present" : who + ", token missing: " + token.detail);
}

int run() {
  sigset_t stop;
  ::sigemptyset(&stop);
  ::sigaddset(&stop, SIGTERM);
  ::sigaddset(&stop, SIGINT);
  line("tessaline-agentd " + version() + " started, pid " + std::to_string(::getpid()) + ", at " + now_text());
  report_pairing();

  if (const std::optional<int> code = test_exit_code()) {
    const timespec wait{0, 200'000'000};
    if (::sigtimedwait(&stop, nullptr, &wait) < 0) {
      line("exiting with status " + std::to_string(*code) + " (test)");
      return *code;
    }
  } else {
    int signal = 0;
    while (::sigwait(&stop, &signal) != 0) {
    }
  }
  line("stopping on request");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before anything else, so that a SIGTERM at any moment is taken by the wait below
  // and ends the run with status 0.
  sigset_t stop;
  ::sigemptyset(&stop);
  ::sigaddset(&stop, SIGTERM);
  ::sigaddset(&stop, SIGINT);
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);

  const std::string_view command = argc == 2 ? argv[1] : "";
  if (command == "version") {
    line(version());
    return 0;
  }
  if (command == "run") return run();
  std::fputs("usage: tessaline-agentd version | run\n", stderr);
  return 64;
}
