// The daemon stub: its pairing and token rules on their own, then the real program.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include "pairing.h"
#include "running_stub.h"
#include "support/process.h"
#include "test_support.h"

namespace tessaline::agentd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessaline::testing::shown;
using tessaline::testing::TempDir;
using tessaline::testing::text;

// The token has a distinctive part, so the checks can search the output for the whole token or for
// that part alone.
const std::string kToken = "tok-3f9a-SECRET-77c1";

// Runs find_token against a fake store lookup, one case per table row.
TEST(Pairing, TokenComesFromTheFileWhenNamedElseFromTheStore) {
  TempDir dir;
  const fs::path file = dir.write("token", kToken + "\n");
  const fs::path blank_file = dir.write("blank", " \n\t");
  const fs::path missing = dir.path() / "missing";
  const Pairing pairing{"d-1", "wss://b"};

  struct Case {
    std::string name;
    std::optional<std::string> file_env;
    // What the fake lookup returns: a stored value, no item, or an error.
    Result<std::optional<std::string>> stored;
    bool present;
    std::string detail;
    // Whether find_token called the lookup, as read from asked_for.
    bool store_asked;
  };
  // A named file wins: when it is missing or blank the store is not consulted. The file name is
  // trimmed. An unset or blank variable sends find_token to the store, where no item, a blank item
  // or an error each give their own detail.
  const Case cases[] = {
      {"file", file.string(), std::optional<std::string>(), true, "", false},
      {"file with spaces around the name", "  " + file.string() + " ", std::optional<std::string>(), true, "", false},
      {"missing file, the store not consulted", missing.string(), std::optional<std::string>(kToken), false,
       "token file " + missing.string() + ": No such file or directory (os error 2)", false},
      {"blank file", blank_file.string(), std::optional<std::string>(kToken), false,
       "token file " + blank_file.string() + " is empty", false},
      {"no variable: the store", std::nullopt, std::optional<std::string>(kToken), true, "", true},
      {"blank variable: the store", "  ", std::optional<std::string>(kToken), true, "", true},
      {"no item", std::nullopt, std::optional<std::string>(), false, "no credential store item for account d-1", true},
      {"blank item", std::nullopt, std::optional<std::string>(" "), false,
       "the credential store item for account d-1 is empty", true},
      {"store unreachable", std::nullopt, Err("Cannot autolaunch D-Bus"), false,
       "credential store: Cannot autolaunch D-Bus", true},
  };
  for (const Case& c : cases) {
    std::string asked_for;
    // Records the account asked for; asked_for stays empty when the lookup is never called.
    const auto lookup = [&](std::string_view account) -> Result<std::optional<std::string>> {
      asked_for = std::string(account);
      return c.stored;
    };
    // A null pointer stands for an unset variable, as distinct from a blank one.
    const TokenOutcome outcome = find_token(pairing, c.file_env ? c.file_env->c_str() : nullptr, lookup);
    EXPECT_EQ(outcome.present, c.present) << c.name;
    EXPECT_EQ(outcome.detail, c.detail) << c.name;
    EXPECT_EQ(asked_for, c.store_asked ? "d-1" : "") << c.name;
  }
}

class AgentdProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_.path() / "home";
    config_ = home_ / "Library" / "Application Support" / "Tessaline" / "agentd.json";
    fs::create_directories(config_.parent_path());
  }

  // A clean environment: the program sees only what a test gives it. No reachable session bus,
  // so a lookup in the credential store fails at once.
  Environment env() const {
    // The Environment starts empty, so the program inherits nothing from the test's own
    // environment.
    Environment env;
    env.set("HOME", home_.string());
    env.set("PATH", "/usr/bin:/bin");
    // The bus address points at a socket path that does not exist.
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_.path() / "no-bus").string());
    return env;
  }

  TempDir root_;
  fs::path home_;
  fs::path config_;
  SystemProcessRunner runner_;
};

TEST_F(AgentdProgram, VersionPrintsTheBuildsVersionOrTheTestOverride) {
  struct Case {
    std::optional<std::string> override_version;
    std::string expected;
  };
  // An empty override falls back to the build's version, just as an unset one does.
  const Case cases[] = {
      {std::nullopt, std::string(TESSALINE_VERSION) + "\n"},
      {"", std::string(TESSALINE_VERSION) + "\n"},
      {"9.8.7-test", "9.8.7-test\n"},
  };
  for (const Case& c : cases) {
    Environment environment = env();
    if (c.override_version) environment.set("TESSALINE_AGENTD_TEST_VERSION", *c.override_version);
    auto out = runner_.run_captured({.argv = {AGENTD_PROGRAM, "version"}, .environment = environment, .timeout = 10s});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status, ExitStatus::exited(0));
    EXPECT_EQ(text(out->out), c.expected) << c.override_version.value_or("(unset)");
    EXPECT_EQ(text(out->err), "");
  }
  // No command, an unknown command and an extra argument each exit with 64 and print the usage to
  // standard error.
  for (const std::vector<std::string>& argv : {std::vector<std::string>{AGENTD_PROGRAM},
                                               {AGENTD_PROGRAM, "start"},
                                               {AGENTD_PROGRAM, "run", "now"}}) {
    auto out = runner_.run_captured({.argv = argv, .environment = env(), .timeout = 10s});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status, ExitStatus::exited(64)) << argv.back();
    EXPECT_NE(text(out->err).find("usage: tessaline-agentd version | run"), std::string::npos);
  }
}

TEST_F(AgentdProgram, RunReportsThePairingWithoutTheTokenAndStopsCleanlyOnRequest) {
  // The JSON keys come in a different order from the printed line, which puts the daemon id first.
  const std::string paired = R"({"backend_url":"wss://api.example/api/daemon/stream","daemon_id":"d-1"})";
  const fs::path token_file = root_.path() / "token";
  struct Case {
    std::string name;
    std::optional<std::string> config;
    std::optional<std::string> token;  // content of the token file, when named
    std::string expected_line;
    int signal;
  };
  // SIGINT ends the run with 0 just as SIGTERM does. With no token file, the lookup fails on the
  // absent bus; the expected line stops after "credential store: " because the search at 325 only
  // needs it as a substring.
  const Case cases[] = {
      {"token file", paired, kToken + "\n",
       "paired as d-1, backend wss://api.example/api/daemon/stream, token present", SIGTERM},
      {"interrupt", paired, kToken, "paired as d-1, backend wss://api.example/api/daemon/stream, token present",
       SIGINT},
      {"empty token file", paired, "",
       "paired as d-1, backend wss://api.example/api/daemon/stream, token missing: token file " +
           token_file.string() + " is empty",
       SIGTERM},
      {"no credential store", paired, std::nullopt,
       "paired as d-1, backend wss://api.example/api/daemon/stream, token missing: credential store: ", SIGTERM},
      {"no configuration", std::nullopt, kToken,
       "not paired: " + config_.string() + ": No such file or directory (os error 2)", SIGTERM},
      {"broken configuration", "{\"daemon_id\":", kToken, "not paired: " + config_.string() +
           ": parse error at line 1, column 14: syntax error while parsing value - unexpected end of input; "
           "expected '[', '{', or a literal",
       SIGTERM},
  };
  for (const Case& c : cases) {
    // Removes the previous case's configuration, so a case without one really has none.
    fs::remove(config_);
    if (c.config) root_.write("home/Library/Application Support/Tessaline/agentd.json", *c.config);
    Environment environment = env();
    // The variable is set only when the case names a file; otherwise the stub goes to the store.
    if (c.token) {
      root_.write("token", *c.token);
      environment.set("TESSALINE_AGENTD_TOKEN_FILE", token_file.string());
    }
    testing::RunningStub stub(AGENTD_PROGRAM, {"run"}, environment, root_.path());
    // Two lines: the start line, then the pairing or not-paired line.
    ASSERT_TRUE(stub.wait_for_lines(2)) << c.name << ": " << stub.out() << stub.err();
    const auto status = stub.finish(c.signal);
    ASSERT_TRUE(status) << c.name << ": did not stop";
    EXPECT_EQ(*status, ExitStatus::exited(0)) << c.name;

    const std::string out = stub.out();
    // rfind at position 0 is a prefix test: the output must begin with the start line.
    EXPECT_EQ(out.rfind("tessaline-agentd " + std::string(TESSALINE_VERSION) + " started, pid ", 0), 0u)
        << c.name << ": " << out;
    EXPECT_NE(out.find("\n" + c.expected_line), std::string::npos) << c.name << ": " << out;
    EXPECT_NE(out.find("\nstopping on request\n"), std::string::npos) << c.name << ": " << out;
    // The token is checked in every case, including the ones where it is never read.
    for (const std::string& part : {kToken, std::string("SECRET")}) {
      EXPECT_EQ(out.find(part), std::string::npos) << c.name << ": the token shows in " << out;
      EXPECT_EQ(stub.err().find(part), std::string::npos) << c.name;
    }
  }
}

TEST_F(AgentdProgram, TestExitCodeEndsTheRunByItself) {
  struct Case {
    std::string value;
    std::optional<ExitStatus> ends_alone;  // empty: runs until told to stop
  };
  // 3 and 0 end the run. "abc" is not a number and 300 is beyond what an exit status can carry, so
  // both are ignored and the stub runs until it is signalled.
  const Case cases[] = {
      {"3", ExitStatus::exited(3)},
      {"0", ExitStatus::exited(0)},
      {"abc", std::nullopt},
      {"300", std::nullopt},
  };
  for (const Case& c : cases) {
    Environment environment = env();
    environment.set("TESSALINE_AGENTD_TEST_EXIT_CODE", c.value);
    testing::RunningStub stub(AGENTD_PROGRAM, {"run"}, environment, root_.path());
    if (c.ends_alone) {
      // Signal 0 sends nothing; this only waits for the stub to exit by itself.
      const auto status = stub.finish(0);
      ASSERT_TRUE(status) << c.value;
      EXPECT_EQ(*status, *c.ends_alone) << c.value;
    } else {
      ASSERT_TRUE(stub.wait_for_lines(2)) << c.value;
      // Well past the 200 ms of a test exit, it still runs; SIGTERM ends it with 0.
      EXPECT_FALSE(stub.finish(0, 600ms)) << c.value;
      const auto status = stub.finish(SIGTERM);
      ASSERT_TRUE(status) << c.value;
      EXPECT_EQ(*status, ExitStatus::exited(0)) << c.value;
    }
  }
}

}  // namespace
}  // namespace tessaline::agentd
