#include "daemon_manager/installer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon_manager/launch_agent.h"
#include "daemon_manager/pairing.h"
#include "daemon_testing.h"
#include "support/files.h"
#include "support/sha256.h"
#include "support/unique_fd.h"
#include "range_serving.h"
#include "tls_server.h"
#include "whole_version.h"

namespace tessaline::daemon_manager {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::DaemonSession;
using testing::RangeServing;
using testing::RecordedRequest;
using testing::Route;
using testing::TlsServer;
using Fake = FakeProcessRunner;

using namespace std::chrono_literals;

constexpr const char* kBinDir = "Library/Application Support/Tessaline/bin";
constexpr const char* kBinary = "Library/Application Support/Tessaline/bin/tessaline-agentd";
constexpr const char* kDownload = "Library/Application Support/Tessaline/bin/tessaline-agentd.download";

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
  Result<std::string> install(InstallRequest request, const InstallBounds& bounds = {}, std::stop_token stop = {}) {
    return install_with(host, std::move(request), bounds, std::move(stop));
  }
  // The same through another host (another clock, say). Events may come from several threads.
  Result<std::string> install_with(const Host& through, InstallRequest request, const InstallBounds& bounds = {},
                                   std::stop_token stop = {}) {
    return install_or_update_daemon(through, request, [this](const InstallProgress& p) {
      const std::lock_guard lock(events_mutex);
      events.push_back(p.to_json().dump());
    }, bounds, std::move(stop));
  }
  std::vector<std::string> events_so_far() const {
    const std::lock_guard lock(events_mutex);
    return events;
  }
  std::string binary() const { return path(kBinary).native(); }
  bool download_exists() const { return std::filesystem::exists(path(kDownload)); }
  // Whether another open file description would have to wait for the bin folder's lock.
  bool bin_folder_locked() const {
    const UniqueFd dir(::open(path(kBinDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return false;
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) == 0) return false;  // released with the descriptor
    return errno == EWOULDBLOCK;
  }
  // Waits (up to 10 s) until `condition` holds; false if it never did.
  static bool wait_for(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return condition();
  }
  std::vector<std::string> launchctl_calls() const {
    std::vector<std::string> lines;
    for (const auto& line : runner.lines()) {
      if (line.find(" launchctl ") != std::string::npos) lines.push_back(line.substr(line.find("launchctl ") + 10));
    }
    return lines;
  }

  TlsServer server{TlsServer::Options{.transport = TlsServer::Transport::http}};
  mutable std::mutex events_mutex;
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

  // Events are paced by time, and the pieces the client delivers need not match the server's
  // writes, so the downloading events are checked as a rising series that ends on the whole.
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

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 07777 + 1;  // no mode can match
  return info.st_mode & 07777;
}

// What an install and a pairing create under the home folder is its owner's alone, whatever the
// umask; what the user already had keeps its mode, and the files the daemon manager owns are
// narrowed when an earlier version left them open.
TEST(Installer, WhatTheInstallAndThePairingCreateIsTheirOwnersOnly) {
  using Modes = std::vector<std::pair<std::string, mode_t>>;
  const struct {
    const char* name;
    Modes before;  // folders (a trailing slash) and files made before the install, with their modes
    Modes after;
  } cases[] = {
      {"fresh home",
       {},
       {{"Library", 0700},
        {"Library/Application Support", 0700},
        {"Library/Application Support/Tessaline", 0700},
        {"Library/Application Support/Tessaline/bin", 0700},
        {"Library/Application Support/Tessaline/bin/tessaline-agentd", 0755},
        {"Library/Application Support/Tessaline/agentd.json", 0600},
        {"Library/Logs", 0700},
        {"Library/Logs/Tessaline", 0700},
        {"Library/Logs/Tessaline/agentd.out.log", 0600},
        {"Library/Logs/Tessaline/agentd.err.log", 0600},
        {"Library/LaunchAgents", 0700}}},
      {"an earlier install's files and the user's own folders",
       {{"Library/", 0755},
        {"Library/LaunchAgents/", 0755},
        {"Library/Logs/Tessaline/", 0750},
        {"Library/Logs/Tessaline/agentd.out.log", 0644},
        {"Library/Logs/Tessaline/agentd.err.log", 0666},
        {"Library/Application Support/Tessaline/agentd.json", 0644}},
       {{"Library", 0755},
        {"Library/LaunchAgents", 0755},
        {"Library/Logs", 0777},  // made by the test as a missing parent, with its umask of 0
        {"Library/Logs/Tessaline", 0750},
        {"Library/Logs/Tessaline/agentd.out.log", 0600},
        {"Library/Logs/Tessaline/agentd.err.log", 0600},
        {"Library/Application Support/Tessaline", 0777},  // likewise
        {"Library/Application Support/Tessaline/bin", 0700},
        {"Library/Application Support/Tessaline/agentd.json", 0600}}},
  };
  for (const auto& c : cases) {
    InstallSession session;
    const std::string body = payload(1000, 'm');
    session.server.route("/agentd", {.body = body});
    const mode_t old_umask = ::umask(0);
    for (const auto& [relative, mode] : c.before) {
      const auto path = session.path(relative);
      if (relative.back() == '/') {
        std::filesystem::create_directories(path);
      } else {
        std::filesystem::create_directories(path.parent_path());
        ASSERT_TRUE(atomic_replace(path, byte_view("old"), mode)) << c.name;
      }
      ASSERT_EQ(::chmod(path.c_str(), mode), 0) << c.name << ": " << relative;
    }
    const auto installed =
        session.install({.download_url = session.server.url("/agentd"), .sha256 = sha256_hex(byte_view(body))});
    const auto paired = store_daemon_pairing(session.host, "wss://app.example/api/daemon/stream", "d-1", "t");
    ::umask(old_umask);
    ASSERT_TRUE(installed) << c.name << ": " << installed.error();
    ASSERT_TRUE(paired) << c.name << ": " << paired.error();
    for (const auto& [relative, mode] : c.after) {
      EXPECT_EQ(mode_of(session.path(relative)), mode)
          << c.name << ": " << relative << " has mode " << std::oct << mode_of(session.path(relative));
    }
  }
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
    EXPECT_FALSE(session.download_exists()) << c.name << ": the temporary file was left";
    EXPECT_FALSE(session.bin_folder_locked()) << c.name;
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

// A download that starts on https and is redirected to plain http is refused before the plain
// server is asked: an installer failure like any other, with the old executable in place.
TEST(Installer, ARedirectFromHttpsToHttpIsADownloadFailure) {
  InstallSession session;
  const std::string body = "binary";
  session.server.route("/agentd", {.body = body});
  TlsServer secure;
  secure.route("/agentd", Route::redirect(session.server.url("/agentd")));
  session.make_folders();
  ASSERT_TRUE(atomic_replace(session.binary(), byte_view("old executable"), 0755));
  const auto answer = session.install({.download_url = secure.url("/agentd"), .sha256 = sha256_hex(byte_view(body))});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "download failed: refused a redirect from https to http: " + session.server.url("/agentd"));
  EXPECT_TRUE(session.server.requests().empty());
  EXPECT_EQ(testing::text(read_file(session.binary()).value()), "old executable");
  EXPECT_FALSE(session.download_exists());
  EXPECT_TRUE(session.launchctl_calls().empty());
}

// The folders are made before the request, so without a home nothing is downloaded at all.
TEST(Installer, NoHomeFailsBeforeTheDownload) {
  InstallSession session;
  const std::string body = "binary";
  session.server.route("/agentd", {.body = body});
  session.env.unset("HOME");
  const auto answer = session.install({.download_url = session.server.url("/agentd"), .sha256 = sha256_hex(byte_view(body))});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "HOME is not set");
  EXPECT_EQ(session.events, std::vector<std::string>{event("downloading", 0, std::nullopt)});
  EXPECT_TRUE(session.server.requests().empty());
}

// ---- Streaming into the bin folder ------------------------------------------------------------

// While the body trickles in, it is already on the disk under the temporary name (the install
// holds no copy of it), the bin folder is locked, and the installed executable is still the
// old one; afterwards the new one is in place, nothing else is left and the lock is free.
TEST(Installer, TheBodyGoesToTheTemporaryFileAsItArrivesUnderTheLock) {
  InstallSession session;
  session.make_folders();
  ASSERT_TRUE(atomic_replace(session.binary(), byte_view("old executable"), 0755));
  const std::string body = payload(1 << 20, 's');
  session.server.route("/agentd", {.body = body, .piece_size = 320 * 1024, .piece_pause = 300ms});

  auto running = std::async(std::launch::async, [&] {
    return session.install({.download_url = session.server.url("/agentd"), .sha256 = sha256_hex(byte_view(body))});
  });
  std::uintmax_t seen = 0;
  ASSERT_TRUE(InstallSession::wait_for([&] {
    std::error_code error;
    seen = std::filesystem::file_size(session.path(kDownload), error);
    return !error && seen > 0;
  })) << "no part of the body reached the temporary file";
  EXPECT_LT(seen, body.size()) << "the whole body was written at once";
  EXPECT_TRUE(session.bin_folder_locked());
  EXPECT_EQ(testing::text(read_file(session.binary()).value()), "old executable");
  struct stat info {};
  ASSERT_EQ(::stat(session.path(kDownload).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u) << "nobody else may run a half-written file";

  const auto answer = running.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(testing::text(read_file(session.binary()).value()), body);
  EXPECT_FALSE(session.download_exists());
  EXPECT_FALSE(session.bin_folder_locked());
}

// A second install that starts while one downloads waits for the lock before it even sends
// its request, so the two never write into the one temporary file; the later one wins.
TEST(Installer, ASecondInstallWaitsForTheFirstToRenameItsFile) {
  InstallSession session;
  const std::string first = payload(1 << 20, '1');
  const std::string second = payload(200 * 1024, '2');
  session.server.route("/first", {.body = first, .piece_size = 256 * 1024, .piece_pause = 200ms});
  session.server.route("/second", {.body = second, .piece_size = 64 * 1024, .piece_pause = 10ms});

  auto one = std::async(std::launch::async, [&] {
    return session.install({.download_url = session.server.url("/first"), .sha256 = sha256_hex(byte_view(first))});
  });
  ASSERT_TRUE(InstallSession::wait_for([&] { return session.download_exists(); }));
  auto two = std::async(std::launch::async, [&] {
    return session.install({.download_url = session.server.url("/second"), .sha256 = sha256_hex(byte_view(second))});
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(session.server.requests().size(), 1u) << "the second install did not wait for the lock";

  const auto answer_one = one.get();
  const auto answer_two = two.get();
  ASSERT_TRUE(answer_one) << answer_one.error();
  ASSERT_TRUE(answer_two) << answer_two.error();
  const auto requests = session.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/first");
  EXPECT_EQ(requests[1].target, "/second");
  EXPECT_EQ(testing::text(read_file(session.binary()).value()), second);
  EXPECT_FALSE(session.download_exists());
}

// A write of the temporary file that fails (here a file size limit, whoever runs the test)
// ends the install with the system's text, as any other file error of the install does, and
// takes the temporary file away. Runs in a child so that the limit stays there.
TEST(Installer, AFailedWriteGivesTheSystemsTextAndRemovesTheTemporaryFile) {
  InstallSession session;
  session.make_folders();
  ASSERT_TRUE(atomic_replace(session.binary(), byte_view("old executable"), 0755));
  const std::string body = payload(1 << 20, 'w');
  session.server.route("/agentd", {.body = body});

  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{256 * 1024, 256 * 1024};
    std::string text = "<setrlimit failed>";
    if (::setrlimit(RLIMIT_FSIZE, &limit) == 0) {
      const auto answer =
          session.install({.download_url = session.server.url("/agentd"), .sha256 = sha256_hex(byte_view(body))});
      text = answer ? "<installed>" : answer.error();
    }
    (void)!::write(write_end.get(), text.data(), text.size());
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  write_end.reset();
  std::string error;
  char buffer[4096];
  for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;) {
    error.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(error, "File too large (os error 27)");
  EXPECT_FALSE(session.download_exists());
  EXPECT_EQ(testing::text(read_file(session.binary()).value()), "old executable");
}

// ---- Cancellation ------------------------------------------------------------------------------

// A stop requested while the body trickles ends the install at once with "cancelled"; from a
// server that names no validator nothing of it can be resumed, so nothing is left, nothing
// else changed, and the next install runs as usual.
TEST(Installer, ACancelledDownloadEndsAtOnceLeavesNothingAndTheNextInstallRuns) {
  InstallSession session;
  session.make_folders();
  ASSERT_TRUE(atomic_replace(session.binary(), byte_view("old executable"), 0755));
  const std::string body = payload(400 * 1024, 'c');
  // A first piece, then ten seconds of silence.
  session.server.route("/slow", {.body = body, .piece_size = 300 * 1024, .piece_pause = 10s});

  std::stop_source source;
  auto running = std::async(std::launch::async, [&] {
    return session.install({.download_url = session.server.url("/slow"), .sha256 = sha256_hex(byte_view(body))}, {},
                           source.get_token());
  });
  // The first piece is past the write buffer, so it shows in the file once it arrived.
  ASSERT_TRUE(InstallSession::wait_for([&] {
    std::error_code error;
    return std::filesystem::file_size(session.path(kDownload), error) > 0 && !error;
  }));
  std::this_thread::sleep_for(200ms);
  const auto stopped_at = std::chrono::steady_clock::now();
  source.request_stop();
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready) << "the install did not end on its stop";
  const auto waited = std::chrono::steady_clock::now() - stopped_at;
  const auto answer = running.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "cancelled");
  EXPECT_LT(waited, 500ms) << "the stop waited for the network instead of waking it";
  EXPECT_FALSE(session.download_exists());
  EXPECT_FALSE(session.bin_folder_locked());
  EXPECT_EQ(testing::text(read_file(session.binary()).value()), "old executable");
  EXPECT_TRUE(session.launchctl_calls().empty());
  for (const auto& e : session.events) EXPECT_THAT(e, HasSubstr("\"downloading\""));

  const std::string good = payload(5000, 'g');
  session.server.route("/good", {.body = good});
  session.events.clear();
  const auto next =
      session.install({.download_url = session.server.url("/good"), .sha256 = sha256_hex(byte_view(good))});
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(testing::text(read_file(session.binary()).value()), good);
  EXPECT_EQ(Json::parse(session.events.back())["stage"], "done");
}

// An install waiting for another's lock can be cancelled too; it never sent its request.
TEST(Installer, AnInstallWaitingForTheLockCanBeCancelled) {
  InstallSession session;
  session.make_folders();
  const std::string body = payload(5000, 'l');
  session.server.route("/agentd", {.body = body});
  UniqueFd held(::open(session.path(kBinDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  std::stop_source source;
  auto waiting = std::async(std::launch::async, [&] {
    return session.install({.download_url = session.server.url("/agentd"), .sha256 = sha256_hex(byte_view(body))}, {},
                           source.get_token());
  });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "the install did not wait for the lock";
  source.request_stop();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  const auto answer = waiting.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "cancelled");
  EXPECT_TRUE(session.server.requests().empty());
  EXPECT_FALSE(session.download_exists());
  EXPECT_EQ(session.events, std::vector<std::string>{event("downloading", 0, std::nullopt)});

  held.reset();
  ASSERT_TRUE(session.install({.download_url = session.server.url("/agentd"), .sha256 = sha256_hex(byte_view(body))}));
  EXPECT_EQ(testing::text(read_file(session.binary()).value()), body);
}

// ---- Resuming --------------------------------------------------------------------------------

constexpr const char* kRecord = "Library/Application Support/Tessaline/bin/tessaline-agentd.download.json";
constexpr const char* kPrevious = "Library/Application Support/Tessaline/bin/tessaline-agentd.previous";

std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(engine() & 0xff);
  return bytes;
}

// Serves `serving` at `path`; the object must outlive the server's use of it.
void serve(TlsServer& server, const std::string& path, RangeServing& serving) {
  auto mutex = std::make_shared<std::mutex>();
  server.respond(path, [&serving, mutex](const RecordedRequest& request) {
    const std::lock_guard lock(*mutex);
    return serving.answer(request);
  });
}

// What each request of a download asked for: "whole", or "from <n> if <validator>".
std::vector<std::string> asked(const TlsServer& server) {
  std::vector<std::string> lines;
  for (const auto& request : server.requests()) {
    const auto range = request.header("Range");
    const auto if_range = request.header("If-Range");
    lines.push_back(!range ? std::string("whole")
                           : "from " + std::string(range->substr(6, range->size() - 7)) + " if " +
                                 std::string(if_range.value_or("<none>")));
  }
  return lines;
}

InstallBounds quick_resumes() {
  InstallBounds bounds;
  bounds.resume_pause = 10ms;
  return bounds;
}

// A body cut at random points (seeded) up to three times is resumed from where each cut left
// it, with the validator the first answer named; the whole is verified and installed, and the
// progress counts the whole file throughout.
TEST(Installer, ADownloadCutByTheNetworkIsResumedWithinTheCall) {
  for (const std::uint32_t seed : {1u, 7u, 20261216u, 99u, 4242u, 31337u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    InstallSession session;
    std::mt19937 engine(seed);
    RangeServing serving{.body = random_bytes(300 * 1024 + engine() % 4096, seed)};
    if (seed % 2 == 1) serving.validator_header = "Last-Modified", serving.validator = "Tue, 15 Dec 2026 10:00:00 GMT";
    const std::size_t cuts = 1 + engine() % 3;
    std::size_t left = serving.body.size();
    std::vector<std::string> expected{"whole"};
    std::size_t got = 0;
    for (std::size_t i = 0; i < cuts; ++i) {
      const std::size_t cut = engine() % (left / 2);  // 0 included: the head, then nothing
      serving.cuts.push_back(cut);
      got += cut;
      left -= cut;
      // A cut before the first byte asks for the whole again; a cut before any byte of a
      // later answer asks again from the same place.
      expected.push_back(got == 0 ? "whole" : "from " + std::to_string(got) + " if " + serving.validator);
    }
    serve(session.server, "/agentd", serving);
    session.runner.on({session.binary(), "version"}, Fake::exits(0, "2.0\n"));
    const auto answer = session.install(
        {.download_url = session.server.url("/agentd"), .sha256 = sha256_hex(byte_view(serving.body))},
        quick_resumes());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "2.0");
    EXPECT_EQ(asked(session.server), expected);
    EXPECT_EQ(testing::text(read_file(session.binary()).value()), serving.body);
    EXPECT_FALSE(session.download_exists());
    EXPECT_FALSE(std::filesystem::exists(session.path(kRecord)));
    std::uint64_t last = 0;
    for (std::size_t i = 1; i < session.events.size(); ++i) {
      const auto json = Json::parse(session.events[i]);
      EXPECT_EQ(json["total_bytes"], serving.body.size()) << session.events[i];
      EXPECT_GE(json["downloaded_bytes"].get<std::uint64_t>(), last) << session.events[i];
      last = json["downloaded_bytes"].get<std::uint64_t>();
    }
    EXPECT_EQ(session.events.back(), event("done", serving.body.size(), serving.body.size()));
  }
}

// What one call leaves behind (a cancellation, a connection that kept breaking, a crash) is
// resumed by the next call for the same URL: the kept bytes are hashed again, only the rest is
// fetched, and the whole is verified. Until then the installed executable is the old one.
TEST(Installer, ThePartACallLeavesIsResumedByTheNext) {
  const std::string body = random_bytes(600 * 1024, 5);
  const std::string digest = sha256_hex(byte_view(body));
  enum class Leave { cancel, broken, crash };
  for (const Leave leave : {Leave::cancel, Leave::broken, Leave::crash}) {
    SCOPED_TRACE(leave == Leave::cancel ? "cancel" : leave == Leave::broken ? "broken" : "crash");
    InstallSession session;
    session.make_folders();
    ASSERT_TRUE(atomic_replace(session.binary(), byte_view("old executable"), 0755));
    RangeServing serving{.body = body};
    const std::string url = session.server.url("/agentd");
    if (leave == Leave::cancel) {
      // A first piece, then silence.
      session.server.route("/agentd", {.headers = {{"ETag", "\"v1\""}}, .body = body, .piece_size = 300 * 1024,
                                       .piece_pause = 10s});
      std::stop_source source;
      auto running = std::async(std::launch::async, [&] {
        return session.install({.download_url = url, .sha256 = digest}, {}, source.get_token());
      });
      ASSERT_TRUE(InstallSession::wait_for([&] {
        std::error_code error;
        return std::filesystem::file_size(session.path(kDownload), error) > 0 && !error;
      }));
      source.request_stop();
      const auto answer = running.get();
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), "cancelled");
    } else if (leave == Leave::broken) {
      serving.cuts = {100000, 50000, 0, 25000};  // one more than the resumptions allowed
      serve(session.server, "/agentd", serving);
      const auto answer = session.install({.download_url = url, .sha256 = digest}, quick_resumes());
      ASSERT_FALSE(answer);
      EXPECT_THAT(answer.error(), StartsWith("download failed: "));
      EXPECT_EQ(asked(session.server).size(), 4u);
    } else {
      ASSERT_TRUE(atomic_replace(session.path(kDownload), byte_view(body.substr(0, 123457)), 0700));
      ASSERT_TRUE(atomic_replace(session.path(kRecord),
                                 byte_view(Json{{"url", url}, {"validator_header", "ETag"}, {"validator", "\"v1\""},
                                                {"total_bytes", body.size()}}.dump())));
    }
    const auto kept = std::filesystem::file_size(session.path(kDownload));
    EXPECT_GT(kept, 0u);
    EXPECT_TRUE(std::filesystem::exists(session.path(kRecord)));
    EXPECT_EQ(testing::text(read_file(session.binary()).value()), "old executable");
    EXPECT_FALSE(session.bin_folder_locked());
    EXPECT_TRUE(session.launchctl_calls().empty());

    serving.cuts.clear();
    serving.answers = 0;
    serve(session.server, "/agentd", serving);
    const auto before = session.server.requests().size();
    session.events.clear();
    const auto answer = session.install({.download_url = url, .sha256 = digest});
    ASSERT_TRUE(answer) << answer.error();
    const auto lines = asked(session.server);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
              std::vector<std::string>{"from " + std::to_string(kept) + " if \"v1\""});
    EXPECT_EQ(testing::text(read_file(session.binary()).value()), body);
    EXPECT_FALSE(session.download_exists());
    EXPECT_FALSE(std::filesystem::exists(session.path(kRecord)));
    const auto first_count = Json::parse(session.events.at(1));
    EXPECT_GE(first_count["downloaded_bytes"].get<std::uint64_t>(), kept) << "counts the whole file";
    EXPECT_EQ(first_count["total_bytes"], body.size());
  }
}

// An answer to a range request that does not continue the kept part exactly is never
// appended to it: the download starts over and the whole file is verified.
TEST(Installer, AnAnswerThatDoesNotContinueTheFileStartsOver) {
  const std::string old_body = random_bytes(200 * 1024, 11);
  // The same size, so that only the validator tells the two files apart.
  const std::string new_body = random_bytes(200 * 1024, 12);
  using Ranges = RangeServing::Ranges;
  const struct {
    const char* name;
    Ranges ranges;
    bool new_file;  // the server now has another file, with another validator
    std::string kept_url;  // empty: the URL of the install
    std::string validator_header = "ETag";
    std::vector<std::string> asked;  // after the kept part of 50000 bytes
  } cases[] = {
      {"a 200 to the range", Ranges::ignored, false, "", "ETag", {"from 50000 if \"v1\""}},
      {"a changed validator, If-Range honoured: 200", Ranges::honoured, true, "", "ETag", {"from 50000 if \"v1\""}},
      {"a changed validator in a 206", Ranges::if_range_ignored, true, "", "ETag", {"from 50000 if \"v1\"", "whole"}},
      {"a 206 from elsewhere", Ranges::shifted, false, "", "ETag", {"from 50000 if \"v1\"", "whole"}},
      {"a 206 of another size", Ranges::other_size, false, "", "ETag", {"from 50000 if \"v1\"", "whole"}},
      {"416", Ranges::refused, false, "", "ETag", {"from 50000 if \"v1\"", "whole"}},
      {"a part of another URL", Ranges::honoured, false, "http://127.0.0.1:9/other", "ETag", {"whole"}},
      {"a record that names no usable validator", Ranges::honoured, false, "", "Content-MD5", {"whole"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallSession session;
    session.make_folders();
    RangeServing serving{.body = c.new_file ? new_body : old_body, .validator = c.new_file ? "\"v2\"" : "\"v1\"",
                         .ranges = c.ranges};
    serve(session.server, "/agentd", serving);
    const std::string url = session.server.url("/agentd");
    ASSERT_TRUE(atomic_replace(session.path(kDownload), byte_view(old_body.substr(0, 50000)), 0700));
    ASSERT_TRUE(atomic_replace(session.path(kRecord),
                               byte_view(Json{{"url", c.kept_url.empty() ? url : c.kept_url},
                                              {"validator_header", c.validator_header},
                                              {"validator", "\"v1\""},
                                              {"total_bytes", old_body.size()}}.dump())));
    const auto answer = session.install({.download_url = url, .sha256 = sha256_hex(byte_view(serving.body))});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(asked(session.server), c.asked);
    EXPECT_EQ(testing::text(read_file(session.binary()).value()), serving.body);
    EXPECT_FALSE(std::filesystem::exists(session.path(kRecord)));
  }
}

// A server without a usable validator (none, or only a weak ETag) cannot have a part continued:
// a cut body is fetched again whole, and nothing is kept for a later call.
TEST(Installer, WithoutAValidatorACutBodyIsFetchedAgainWhole) {
  for (const char* header : {"X-No-Validator", "ETag"}) {
    SCOPED_TRACE(header);
    InstallSession session;
    RangeServing serving{.body = random_bytes(100 * 1024, 3), .validator_header = header, .validator = "W/\"weak\"",
                         .cuts = {40000, 70000}};
    serve(session.server, "/agentd", serving);
    const auto answer = session.install(
        {.download_url = session.server.url("/agentd"), .sha256 = sha256_hex(byte_view(serving.body))},
        quick_resumes());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(asked(session.server), (std::vector<std::string>{"whole", "whole", "whole"}));
    EXPECT_EQ(testing::text(read_file(session.binary()).value()), serving.body);

    serving.answers = 0;
    serving.cuts = {40000, 1, 1, 1};
    const auto broken = session.install(
        {.download_url = session.server.url("/agentd"), .sha256 = sha256_hex(byte_view(serving.body))},
        quick_resumes());
    ASSERT_FALSE(broken);
    EXPECT_FALSE(session.download_exists()) << "nothing to resume, nothing kept";
    EXPECT_FALSE(std::filesystem::exists(session.path(kRecord)));
  }
}

// A resumed file whose whole does not match the digest is refused like any other, and its
// part is not kept: resuming it again would give the same file.
TEST(Installer, AResumedFileIsVerifiedWhole) {
  InstallSession session;
  session.make_folders();
  ASSERT_TRUE(atomic_replace(session.binary(), byte_view("old executable"), 0755));
  RangeServing serving{.body = random_bytes(100 * 1024, 8)};
  serve(session.server, "/agentd", serving);
  const std::string url = session.server.url("/agentd");
  // A kept part that is not the file's beginning (a disk that lost what it held, say).
  ASSERT_TRUE(atomic_replace(session.path(kDownload), byte_view(std::string(30000, 'z')), 0700));
  ASSERT_TRUE(atomic_replace(session.path(kRecord),
                             byte_view(Json{{"url", url}, {"validator_header", "ETag"}, {"validator", "\"v1\""},
                                            {"total_bytes", serving.body.size()}}.dump())));
  const std::string digest = sha256_hex(byte_view(serving.body));
  const auto answer = session.install({.download_url = url, .sha256 = digest});
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error(), StartsWith("checksum mismatch: expected " + digest + ", got "));
  EXPECT_EQ(asked(session.server), std::vector<std::string>{"from 30000 if \"v1\""});
  EXPECT_EQ(testing::text(read_file(session.binary()).value()), "old executable");
  EXPECT_FALSE(session.download_exists());
  EXPECT_FALSE(std::filesystem::exists(session.path(kRecord)));

  ASSERT_TRUE(session.install({.download_url = url, .sha256 = digest}));
  EXPECT_EQ(asked(session.server).back(), "whole");
  EXPECT_EQ(testing::text(read_file(session.binary()).value()), serving.body);
}

// ---- The new executable on trial -----------------------------------------------------------------

// Once launchd has (re)started the job, the new executable must answer `version`; if it does
// not, the one it replaced is put back and started again, and the call says why. A first
// install has nothing to put back.
TEST(Installer, ANewExecutableThatDoesNotAnswerIsReplacedByThePreviousOne) {
  const std::string body = "new build";
  const struct {
    const char* name;
    bool previous;
    bool loaded;
    Fake::Reply version;
    std::optional<Fake::Reply> bootstrap;
    std::string error;  // empty: success
    std::vector<std::string> restart;  // launchctl calls after the version query; none: no query
  } cases[] = {
      {"answers", true, true, Fake::exits(0, "2.0\n"), {}, "", {}},
      {"exits 1", true, true, Fake::exits(1, "", "cannot open the socket\nmore\n"), {},
       "kept the previous agent: the new one did not start: asking its version failed: exit code 1: "
       "cannot open the socket",
       {"print gui/501/com.tessaline.agentd", "kickstart -k gui/501/com.tessaline.agentd"}},
      {"not executable code", true, true, Fake::cannot_start(ENOEXEC), {},
       "kept the previous agent: the new one did not start: asking its version failed: Exec format error (os error 8)",
       {"print gui/501/com.tessaline.agentd", "kickstart -k gui/501/com.tessaline.agentd"}},
      {"hangs", true, true, Fake::fails("timed out after 5000 ms; the process was killed"), {},
       "kept the previous agent: the new one did not start: asking its version failed: timed out after 5000 ms; "
       "the process was killed",
       {"print gui/501/com.tessaline.agentd", "kickstart -k gui/501/com.tessaline.agentd"}},
      {"launchd cannot load it", true, false, Fake::exits(0, "2.0\n"), Fake::exits(5, "", "Bootstrap failed: 5\n"),
       "kept the previous agent: the new one did not start: launchctl bootstrap failed after 3 attempts: Bootstrap "
       "failed: 5; starting the previous one again failed: launchctl bootstrap failed after 3 attempts: Bootstrap "
       "failed: 5",
       {}},  // bootstrap tried three times for the new one, three times for the old one
      {"first install", false, false, Fake::exits(1), {},
       "the new agent did not start: asking its version failed: exit code 1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallSession session;
    session.server.route("/agentd", {.body = body});
    session.make_folders();
    if (c.previous) {
      ASSERT_TRUE(atomic_replace(session.binary(), byte_view("old executable"), 0755));
    }
    if (c.loaded) session.runner.on({"launchctl", "print", "gui/501/com.tessaline.agentd"}, Fake::exits(0));
    if (c.bootstrap) session.runner.on({"launchctl", "bootstrap"}, *c.bootstrap);
    session.runner.on({session.binary(), "version"}, c.version);
    if (c.loaded) {
      // The definition is the same as the running job's: the job is restarted, not reloaded.
      ASSERT_TRUE(write_launchd_plist(session.env));
    }
    const auto answer =
        session.install({.download_url = session.server.url("/agentd"), .sha256 = sha256_hex(byte_view(body))});
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, "2.0");
      EXPECT_EQ(testing::text(read_file(session.binary()).value()), body);
      EXPECT_EQ(Json::parse(session.events.back())["stage"], "done");
      EXPECT_EQ(session.launchctl_calls(), (std::vector<std::string>{"print gui/501/com.tessaline.agentd",
                                                                     "kickstart -k gui/501/com.tessaline.agentd"}));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.error);
      EXPECT_EQ(testing::text(read_file(session.binary()).value()), c.previous ? "old executable" : body);
      EXPECT_EQ(Json::parse(session.events.back())["stage"], "installed_binary") << "no \"done\"";
      // The trial's query comes after launchd started the job; the restart of the old one after.
      const auto calls = session.runner.lines();
      const auto query = std::find(calls.begin(), calls.end(), "captured " + session.binary() + " version");
      if (c.bootstrap) {
        EXPECT_EQ(query, calls.end()) << "asked the version of a job launchd did not load";
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [](const std::string& line) { return line.find(" bootstrap ") != std::string::npos; }),
                  6);
      } else {
        ASSERT_NE(query, calls.end());
        std::vector<std::string> after;
        for (auto it = query + 1; it != calls.end(); ++it) {
          if (it->find(" launchctl ") != std::string::npos) after.push_back(it->substr(it->find("launchctl ") + 10));
        }
        EXPECT_EQ(after, c.restart);
      }
    }
    EXPECT_FALSE(std::filesystem::exists(session.path(kPrevious)));
    EXPECT_FALSE(session.bin_folder_locked());
    struct stat info {};
    ASSERT_EQ(::stat(session.binary().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
  }
}

// With the restart deferred and the definition unchanged nothing is started, so nothing is
// tried: the new file stays whatever it answers, and the answer is its version or nothing.
TEST(Installer, ADeferredRestartHasNoTrial) {
  InstallSession session;
  const std::string body = "new build";
  session.server.route("/agentd", {.body = body});
  session.make_folders();
  ASSERT_TRUE(atomic_replace(session.binary(), byte_view("old executable"), 0755));
  ASSERT_TRUE(write_launchd_plist(session.env));
  // Loaded (a longer prefix than the session's "not loaded", so it answers from the first call).
  session.runner.on({"launchctl", "print", "gui/501/com.tessaline.agentd"}, Fake::exits(0));
  session.runner.on({session.binary(), "version"}, Fake::exits(1));
  const auto answer = session.install(
      {.download_url = session.server.url("/agentd"), .sha256 = sha256_hex(byte_view(body)), .defer_restart = true});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "");
  EXPECT_EQ(testing::text(read_file(session.binary()).value()), body);
  EXPECT_EQ(session.launchctl_calls(), std::vector<std::string>{"print gui/501/com.tessaline.agentd"});
  EXPECT_FALSE(std::filesystem::exists(session.path(kPrevious)));
}

// ---- Pace of the progress events -----------------------------------------------------------------

// A clock that moves a fixed step each time it is read, so that every piece of the body the
// installer offers to its throttle takes that long; peek() reads it without moving it.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::chrono::nanoseconds step) : step_(step) {}
  std::chrono::steady_clock::time_point now() const override {
    const std::lock_guard lock(mutex_);
    return now_ += step_;
  }
  std::chrono::system_clock::time_point wall_now() const override { return FakeClock::kDefaultWallStart; }
  void sleep_for(std::chrono::nanoseconds) override {}
  std::chrono::steady_clock::time_point peek() const {
    const std::lock_guard lock(mutex_);
    return now_;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::nanoseconds step_;
  mutable std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

TEST(Installer, ProgressEventsArePacedByTheHostsClock) {
  const std::string body = payload(400 * 500, 'p');
  const Route trickle{.body = body, .piece_size = 500, .piece_pause = 1ms};
  const InstallRequest base{.sha256 = sha256_hex(byte_view(body))};
  const auto size = static_cast<std::uint64_t>(body.size());

  {
    // Time stands still: only the first event and the ones that must go out.
    InstallSession session;
    session.server.route("/agentd", trickle);
    FakeClock frozen;
    const Host host{.runner = session.runner, .credentials = session.credentials, .opener = session.opener,
                    .environment = [&] { return session.env; }, .clock = frozen};
    InstallRequest request = base;
    request.download_url = session.server.url("/agentd");
    ASSERT_TRUE(session.install_with(host, request));
    EXPECT_EQ(session.events, (std::vector<std::string>{event("downloading", 0, std::nullopt),
                                                        event("downloading", size, size), event("verified", size, size),
                                                        event("installed_binary", size, size),
                                                        event("done", size, size)}));
  }
  {
    // Every piece takes 10 ms: events every 62.5 ms at most, none more than 20 in a second
    // with the four of the end, the last "downloading" one with the whole count.
    InstallSession session;
    session.server.route("/agentd", trickle);
    SteppingClock clock(10ms);
    const Host host{.runner = session.runner, .credentials = session.credentials, .opener = session.opener,
                    .environment = [&] { return session.env; }, .clock = clock};
    std::vector<std::chrono::steady_clock::time_point> times;
    std::vector<InstallProgress> seen;
    InstallRequest request = base;
    request.download_url = session.server.url("/agentd");
    ASSERT_TRUE(install_or_update_daemon(host, request, [&](const InstallProgress& p) {
      times.push_back(clock.peek());
      seen.push_back(p);
    }));
    std::size_t busiest = 0;
    for (std::size_t first = 0, last = 0; first < times.size(); ++first) {
      while (last < times.size() && times[last] - times[first] < 1s) ++last;
      busiest = std::max(busiest, last - first);
    }
    EXPECT_LE(busiest, 20u) << seen.size() << " events";
    const auto downloading = std::count_if(seen.begin(), seen.end(), [](auto& p) { return p.stage == "downloading"; });
    EXPECT_GE(downloading, 3) << "no event while the body arrived";
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[seen.size() - 4].stage, "downloading");
    EXPECT_EQ(seen[seen.size() - 4].downloaded_bytes, size);
    EXPECT_EQ(seen.back().stage, "done");
  }
}

TEST(Installer, DeferredRestartKeepsARunningDaemonOnlyWhileTheDefinitionHolds) {
  InstallSession session;
  const std::string body = "new build";
  session.server.route("/agentd", {.body = body});
  const InstallRequest deferred{.download_url = session.server.url("/agentd"), .sha256 = sha256_hex(byte_view(body)),
                                .defer_restart = true};
  session.runner.on({session.binary(), "version"}, Fake::exits(0, "1.0\n"));
  // Not loaded for the first install's one check, loaded from then on.
  session.runner.on({"launchctl", "print"}, Fake::exits(0));
  // First install: the definition is new, so the job is loaded whatever was asked.
  ASSERT_EQ(session.install(deferred).value(), "1.0");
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

// The log files are made before the download, never through a link planted under their names,
// whose target would otherwise be narrowed to 0600 and receive the daemon's output.
TEST(Installer, RefusesALinkPlantedUnderALogName) {
  InstallSession session;
  session.make_folders();
  const std::string body = "program";
  session.server.route("/agentd", {.body = body});
  const auto victim = session.path("victim");
  ASSERT_TRUE(atomic_replace(victim, byte_view("keep me"), 0644));
  std::filesystem::create_symlink(victim, session.path("Library/Logs/Tessaline/agentd.err.log"));
  const auto installed =
      session.install({.download_url = session.server.url("/agentd"), .sha256 = sha256_hex(byte_view(body))});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(testing::text(read_file(victim).value()), "keep me");
  EXPECT_EQ(mode_of(victim), 0644u);
  EXPECT_FALSE(std::filesystem::exists(session.path(kBinary)));
  EXPECT_EQ(session.events_so_far(), std::vector<std::string>{event("downloading", 0, std::nullopt)});
}

}  // namespace
}  // namespace tessaline::daemon_manager

namespace tessaline::daemon_manager {
namespace {

// A writer process replaces one file again and again and is killed at random moments, through
// each of the two writers that share the replacement's ending: the file is always one whole
// version with its mode, both while the writer runs and after the kill, and the only other
// file ever left is the writer's temporary one.
TEST(Replacement, KilledWriterLeavesAWholeFile) {
  const struct {
    const char* writer;
    const char* file;         // under the writer's folder
    bool writer_gets_folder;  // the installer is given its bin folder, atomic_replace the file
    int kills;
    int max_delay_us;
    mode_t mode;
    std::function<bool(const std::string&)> leftover;  // the names a killed writer may leave
  } cases[] = {
      {"atomic_replace", "state.bin", false, 300, 8000, 0640,
       [](const std::string& name) { return name.rfind(".state.bin.tmp-", 0) == 0; }},
      {"install", "tessaline-agentd", true, 100, 20000, 0755,
       [](const std::string& name) { return name == "tessaline-agentd.download"; }},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto folder = dir.path() / "bin";
    std::filesystem::create_directories(folder);
    const auto file = folder / c.file;
    ASSERT_TRUE(atomic_replace(file, byte_view(testing::whole_version(0, 100, 'a')), c.mode)) << c.writer;
    const std::string target_argument = c.writer_gets_folder ? folder.string() : file.string();

    std::mt19937 engine(20261215);
    std::uniform_int_distribution<int> delay_us(0, c.max_delay_us);
    int changed = 0, leftovers = 0;
    std::string last = testing::text(read_file(file).value());
    for (int kill = 0; kill < c.kills; ++kill) {
      const pid_t pid = testing::spawn_until_ready(REPLACE_WRITER, {c.writer, target_argument, std::to_string(kill)});
      ASSERT_GT(pid, 0) << c.writer << ", kill " << kill << ": the writer did not start";
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(engine)));

      const auto during = testing::check_whole_version(testing::text(read_file(file).value()));
      EXPECT_TRUE(during) << c.writer << ", kill " << kill << ", read while writing: " << during.error();
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << c.writer << ", kill " << kill << ": the writer ended by itself, status " << status;

      std::string after = testing::text(read_file(file).value());
      const auto seq = testing::check_whole_version(after);
      ASSERT_TRUE(seq) << c.writer << ", kill " << kill << ": " << seq.error();
      struct stat info {};
      ASSERT_EQ(::stat(file.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, c.mode) << c.writer << ", kill " << kill;
      if (after != last) ++changed;
      last = std::move(after);
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (name == c.file) continue;
        EXPECT_TRUE(c.leftover(name)) << c.writer << ", kill " << kill << " left " << name;
        std::filesystem::remove(entry.path());
        ++leftovers;
      }
    }
    std::cout << "[ killed   ] " << c.kills << " " << c.writer << " writers; the file had changed after " << changed
              << " kills; " << leftovers << " kills left a temporary file\n";
    // Without this the loop could pass by killing every writer before its first replace.
    EXPECT_GE(changed, c.kills / 10) << c.writer;
  }
}

}  // namespace
}  // namespace tessaline::daemon_manager
