#include "daemon_manager/installer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon_testing.h"
#include "support/files.h"
#include "support/sha256.h"
#include "support/unique_fd.h"
#include "tls_server.h"
#include "whole_version.h"

namespace tessaline::daemon_manager {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::DaemonSession;
using testing::Route;
using testing::TlsServer;
using Fake = FakeProcessRunner;

constexpr const char* kBinary = "Library/Application Support/Tessaline/bin/tessaline-agentd";

std::string payload(std::size_t size, char fill) {
  std::string text(size, fill);
  for (std::size_t i = 0; i < size; i += 97) text[i] = static_cast<char>('A' + i % 26);
  return text;
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A session with launchctl answering "loaded" until booted out, a server on 127.0.0.1, and
// the events of every install collected.
struct InstallSession : DaemonSession {
  InstallSession() {
    runner.on({"id", "-u"}, Fake::exits(0, "501\n"));
    runner.on({"launchctl", "print"}, Fake::exits(113));
    runner.otherwise(Fake::exits(0));
  }
  Result<std::string> install(InstallRequest request, const InstallBounds& bounds = {}) {
    return install_or_update_daemon(host, request, [this](const InstallProgress& p) {
      events.push_back(p.to_json().dump());
    }, bounds);
  }
  std::string binary() const { return path(kBinary).native(); }
  std::vector<std::string> launchctl_calls() const {
    std::vector<std::string> lines;
    for (const auto& line : runner.lines()) {
      if (line.find(" launchctl ") != std::string::npos) lines.push_back(line.substr(line.find("launchctl ") + 10));
    }
    return lines;
  }

  TlsServer server{TlsServer::Options{.transport = TlsServer::Transport::http}};
  std::vector<std::string> events;
};

std::string event(std::string_view stage, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  return InstallProgress{stage, downloaded, total}.to_json().dump();
}

TEST(Installer, DownloadsVerifiesInstallsAndAnswersTheVersion) {
  InstallSession session;
  const std::string body = payload(10000, 'x');
  session.server.route("/agentd", {.body = body, .piece_size = 4000, .piece_pause = std::chrono::milliseconds(30)});
  session.runner.on({session.binary(), "version"}, Fake::exits(0, " 0.9.1\n"));

  const auto answer = session.install({.download_url = session.server.url("/agentd"), .sha256 = upper(sha256_hex(byte_view(body)))});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "0.9.1");

  // One event per received piece; the pieces the client delivers need not match the
  // server's writes, so the downloading events are checked as a rising series.
  ASSERT_GE(session.events.size(), 5u);
  EXPECT_EQ(session.events.front(), event("downloading", 0, std::nullopt));
  std::uint64_t last = 0;
  for (std::size_t i = 1; i + 3 < session.events.size(); ++i) {
    const auto json = Json::parse(session.events[i]);
    EXPECT_EQ(json["stage"], "downloading");
    EXPECT_EQ(json["total_bytes"], 10000);
    EXPECT_GT(json["downloaded_bytes"].get<std::uint64_t>(), last);
    last = json["downloaded_bytes"].get<std::uint64_t>();
  }
  EXPECT_EQ(last, 10000u);
  const std::vector<std::string> tail(session.events.end() - 3, session.events.end());
  EXPECT_EQ(tail, (std::vector<std::string>{event("verified", 10000, 10000), event("installed_binary", 10000, 10000),
                                            event("done", 10000, 10000)}));
  EXPECT_EQ(session.events[1].find(R"({"stage":"downloading","downloaded_bytes":)"), 0u) << "members in order";

  EXPECT_EQ(testing::text(read_file(session.binary()).value()), body);
  struct stat info {};
  ASSERT_EQ(::stat(session.binary().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_TRUE(std::filesystem::is_directory(session.path("Library/Logs/Tessaline")));
  EXPECT_TRUE(std::filesystem::exists(session.path("Library/LaunchAgents/com.tessaline.agentd.plist")));
  const std::string plist = session.path("Library/LaunchAgents/com.tessaline.agentd.plist").native();
  EXPECT_EQ(session.launchctl_calls(),
            (std::vector<std::string>{"bootout gui/501/com.tessaline.agentd", "print gui/501/com.tessaline.agentd",
                                      "bootstrap gui/501 " + plist, "enable gui/501/com.tessaline.agentd"}));
  // The version is asked of the installed file, within a bound.
  const auto calls = session.runner.calls();
  EXPECT_EQ(calls.back().call.argv, (std::vector<std::string>{session.binary(), "version"}));
  EXPECT_EQ(calls.back().call.timeout, std::chrono::milliseconds(std::chrono::seconds(5)));
  EXPECT_EQ(calls.back().way, ProcessWay::captured);
}

TEST(Installer, BoundsReachTheClient) {
  const auto options = install_client_options({});
  EXPECT_EQ(options.timeouts.connect, std::chrono::milliseconds(10000));
  EXPECT_EQ(options.timeouts.total, std::chrono::milliseconds(180000));
  EXPECT_EQ(options.timeouts.response, std::nullopt);
  EXPECT_EQ(options.max_redirects, 10);
  EXPECT_EQ(InstallBounds{}.max_bytes, 1073741824u);
}

TEST(Installer, FailuresLeaveTheInstalledExecutableAlone) {
  const std::string body = payload(3000, 'y');
  const std::string digest = sha256_hex(byte_view(body));
  const struct {
    const char* name;
    std::string path;  // on the server; empty: the URL below as it stands
    std::string url;
    std::string sha256;
    std::string error;  // exact, or a prefix when it ends in "..."
    std::size_t events;
  } cases[] = {
      {"404", "/missing", "", digest, "download failed: HTTP 404 Not Found", 1},
      {"500", "/broken", "", digest, "download failed: HTTP 500 Internal Server Error", 1},
      {"unknown status", "/odd", "", digest, "download failed: HTTP 599 <unknown status code>", 1},
      {"checksum with a trailing space", "/agentd", "", digest + " ",
       "checksum mismatch: expected " + digest + " , got " + digest + " \u2014 refusing to install", 2},
      {"empty checksum", "/agentd", "", "", "checksum mismatch: expected , got " + digest + " \u2014 refusing to install", 2},
      {"too large", "/large", "", digest, "download failed: response body exceeds the limit of 4096 bytes...", 2},
      {"redirect to a file", "/to-file", "", digest, "download failed: unsupported URL scheme \"file\"...", 1},
      {"not a URL", "", "not a url", digest, "download failed: ...", 1},
      {"ftp", "", "ftp://127.0.0.1/agentd", digest, "download failed: unsupported URL scheme \"ftp\"...", 1},
      {"truncated body", "/short", "", digest, "download failed: ...", 2},
  };
  for (const auto& c : cases) {
    InstallSession session;
    session.server.route("/agentd", {.body = body});
    session.server.route("/broken", {.status = 500, .body = "oops"});
    session.server.route("/odd", {.status = 599, .body = "?"});
    session.server.route("/large", {.body = payload(5000, 'z'), .announce_length = false});
    session.server.route("/to-file", Route::redirect("file:///etc/passwd"));
    session.server.route("/short", {.body = body, .content_length = 6000});
    session.make_folders();
    ASSERT_TRUE(atomic_replace(session.binary(), byte_view("old executable"), 0755));

    InstallBounds bounds;
    bounds.max_bytes = 4096;
    const auto answer = session.install(
        {.download_url = c.url.empty() ? session.server.url(c.path) : c.url, .sha256 = c.sha256}, bounds);
    ASSERT_FALSE(answer) << c.name;
    if (c.error.size() > 3 && c.error.ends_with("...")) {
      EXPECT_THAT(answer.error(), StartsWith(c.error.substr(0, c.error.size() - 3))) << c.name;
    } else {
      EXPECT_EQ(answer.error(), c.error) << c.name;
    }
    EXPECT_EQ(session.events.front(), event("downloading", 0, std::nullopt)) << c.name;
    if (c.events == 1) {
      EXPECT_EQ(session.events.size(), 1u) << c.name;
    }
    for (const auto& e : session.events) EXPECT_THAT(e, HasSubstr("\"downloading\"")) << c.name;
    EXPECT_EQ(testing::text(read_file(session.binary()).value()), "old executable") << c.name;
    EXPECT_TRUE(session.launchctl_calls().empty()) << c.name;
  }
}

TEST(Installer, WithoutContentLengthEveryEventHasNoTotal) {
  InstallSession session;
  const std::string body = payload(20000, 'n');
  session.server.route("/agentd", {.body = body, .announce_length = false, .piece_size = 5000,
                                   .piece_pause = std::chrono::milliseconds(20)});
  ASSERT_TRUE(session.install({.download_url = session.server.url("/agentd"), .sha256 = sha256_hex(byte_view(body))}));
  for (const auto& e : session.events) EXPECT_THAT(e, HasSubstr("\"total_bytes\":null"));
  EXPECT_EQ(session.events.back(), event("done", 20000, std::nullopt));
}

TEST(Installer, NoHomeFailsAfterTheVerification) {
  InstallSession session;
  const std::string body = "binary";
  session.server.route("/agentd", {.body = body});
  session.env.unset("HOME");
  const auto answer = session.install({.download_url = session.server.url("/agentd"), .sha256 = sha256_hex(byte_view(body))});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "HOME is not set");
  EXPECT_EQ(Json::parse(session.events.back())["stage"], "verified");
}

TEST(Installer, DeferredRestartKeepsARunningDaemonOnlyWhileTheDefinitionHolds) {
  InstallSession session;
  const std::string body = "new build";
  session.server.route("/agentd", {.body = body});
  const InstallRequest deferred{.download_url = session.server.url("/agentd"), .sha256 = sha256_hex(byte_view(body)),
                                .defer_restart = true};
  session.runner.on({session.binary(), "version"}, Fake::exits(1));
  // Not loaded for the first install's one check, loaded from then on.
  session.runner.on({"launchctl", "print"}, Fake::exits(0));
  // First install: the definition is new, so the job is loaded whatever was asked.
  ASSERT_EQ(session.install(deferred).value(), "");
  EXPECT_EQ(session.launchctl_calls().front(), "bootout gui/501/com.tessaline.agentd");

  // Unchanged definition, daemon loaded: only the check, and the new file is in place.
  const auto before = session.launchctl_calls().size();
  ASSERT_TRUE(session.install(deferred));
  const auto after = session.launchctl_calls();
  EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<long>(before), after.end()),
            std::vector<std::string>{"print gui/501/com.tessaline.agentd"});
  EXPECT_EQ(Json::parse(session.events.back())["stage"], "done");

  // Without the deferral, the loaded daemon is restarted.
  ASSERT_TRUE(session.install({.download_url = deferred.download_url, .sha256 = deferred.sha256}));
  EXPECT_EQ(session.launchctl_calls().back(), "kickstart -k gui/501/com.tessaline.agentd");

  // A changed definition reloads even with the deferral.
  session.env.set("TESSALINE_LAUNCHD_PATH_ENV", "/opt/tools/bin:/usr/bin");
  const auto reload_from = session.launchctl_calls().size();
  ASSERT_TRUE(session.install(deferred));
  EXPECT_EQ(session.launchctl_calls().at(reload_from), "bootout gui/501/com.tessaline.agentd");
  EXPECT_EQ(session.launchctl_calls().back(), "enable gui/501/com.tessaline.agentd");
}

TEST(Installer, TwoInstallsAtOnceLeaveOneWholeExecutable) {
  DaemonSession session;
  session.make_folders();
  const auto bin = session.path("Library/Application Support/Tessaline/bin");
  const auto binary = session.path(kBinary);
  const std::string a = payload(4 << 20, 'a');
  const std::string b = payload(3 << 20, 'b');
  for (int round = 0; round < 20; ++round) {
    Result<void> first = Err(std::string("not run"));
    Result<void> second = Err(std::string("not run"));
    std::thread one([&] { first = install_executable(bin, binary, byte_view(a)); });
    std::thread two([&] { second = install_executable(bin, binary, byte_view(b)); });
    one.join();
    two.join();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    const std::string installed = testing::text(read_file(binary).value());
    ASSERT_TRUE(installed == a || installed == b) << "round " << round << ": " << installed.size() << " bytes";
  }
}

TEST(Installer, RefusesALinkPlantedUnderTheTemporaryName) {
  DaemonSession session;
  session.make_folders();
  const auto bin = session.path("Library/Application Support/Tessaline/bin");
  const auto victim = session.path("victim");
  ASSERT_TRUE(atomic_replace(victim, byte_view("keep me")));
  std::filesystem::create_symlink(victim, bin / "tessaline-agentd.download");
  const auto installed = install_executable(bin, session.path(kBinary), byte_view("new"));
  ASSERT_FALSE(installed);
  EXPECT_EQ(testing::text(read_file(victim).value()), "keep me");
  EXPECT_FALSE(std::filesystem::exists(session.path(kBinary)));
}

}  // namespace
}  // namespace tessaline::daemon_manager

namespace tessaline::daemon_manager {
namespace {

// An installer process is killed at random moments between its writes and renames: the
// executable is always one whole version with mode 0755, and the only other file ever left is
// the temporary one, which the next install overwrites.
TEST(Installer, KilledInstallLeavesAWholeExecutable) {
  constexpr int kKills = 100;
  testing::TempDir dir;
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  const auto binary = bin / "tessaline-agentd";
  ASSERT_TRUE(install_executable(bin, binary, byte_view(testing::whole_version(0, 100, 'a'))));

  std::mt19937 engine(20261215);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  int changed = 0;
  std::string last = testing::text(read_file(binary).value());
  for (int kill = 0; kill < kKills; ++kill) {
    const std::string seed = std::to_string(kill);
    const pid_t pid = testing::spawn_until_ready(INSTALL_WRITER, {bin.string(), seed});
    ASSERT_GT(pid, 0) << "kill " << kill << ": the installer did not start";
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(engine)));

    const auto during = testing::check_whole_version(testing::text(read_file(binary).value()));
    EXPECT_TRUE(during) << "kill " << kill << ", read while installing: " << during.error();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "kill " << kill << ": the installer ended by itself, status " << status;

    std::string after = testing::text(read_file(binary).value());
    const auto seq = testing::check_whole_version(after);
    ASSERT_TRUE(seq) << "kill " << kill << ": " << seq.error();
    struct stat info {};
    ASSERT_EQ(::stat(binary.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u) << "kill " << kill;
    if (after != last) ++changed;
    last = std::move(after);
    for (const auto& entry : std::filesystem::directory_iterator(bin)) {
      const auto name = entry.path().filename().native();
      EXPECT_TRUE(name == "tessaline-agentd" || name == "tessaline-agentd.download") << "kill " << kill << " left " << name;
    }
  }
  std::cout << "[ killed   ] " << kKills << " installers; the executable had changed after " << changed << " kills\n";
  EXPECT_GE(changed, kKills / 10);
}

}  // namespace
}  // namespace tessaline::daemon_manager
