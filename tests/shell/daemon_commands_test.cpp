// The daemon commands through the real bridge and permission tables: argument decoding, the
// answers' shapes, the progress events, and the stream URL that pairing hands the daemon.
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "daemon_testing.h"
#include "platform/mock/mock_app.h"
#include "shell/bundle_config.h"
#include "shell/commands.h"
#include "shell/startup.h"
#include "support/log.h"
#include "support/files.h"
#include "support/sha256.h"
#include "tls_server.h"

namespace tessaline {
namespace {

using platform::mock::MockApp;
using Fake = FakeProcessRunner;

class DaemonCommandsTest : public ::testing::Test {
 protected:
  DaemonCommandsTest() {
    session_.home.write(".tessaline/desktop.yaml", "dashboard_origin: https://old.test\n");
    session_.runner.on({"id", "-u"}, Fake::exits(0, "501\n"));
    // A nonzero exit from `launchctl print` is how the fake says the launch agent is not loaded,
    // so status answers `launch_agent_loaded: false`.
    session_.runner.on({"launchctl", "print"}, Fake::exits(113));
    session_.runner.otherwise(Fake::exits(0));
    auto permissions = load_permissions();
    // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used inside a
    // constructor.
    EXPECT_TRUE(permissions) << permissions.error();
    bridge_ = std::make_unique<bridge::Bridge>(std::move(*permissions), platform::TrustedOrigins(trusted_origins()));
    // Registers the command handlers on the bridge against `services_`, so every handler sees the
    // same store, host and session folders as the test.
    install_commands(*bridge_, services_);
  }

  // Sends one request as the trusted main window and blocks for up to 30 seconds until the
  // responder fires. It returns the error "unanswered" if nothing arrives in that time.
  Result<Json> call(const std::string& message) {
    struct Answer {
      std::mutex mutex;
      std::condition_variable done;
      std::optional<Result<Json>> result;
    };
    // The state is shared with the responder rather than kept on the stack, so a responder that
    // fires after the wait has timed out still writes into live memory.
    auto answer = std::make_shared<Answer>();
    bridge_->handle(app_, platform::Sender{"main", "tessaline-app://localhost/", true}, message,
                    platform::Responder([answer](Result<Json> r) {
                      std::lock_guard lock(answer->mutex);
                      answer->result = std::move(r);
                      answer->done.notify_all();
                    }));
    std::unique_lock lock(answer->mutex);
    // The predicate guards against spurious wakeups, and it also covers a responder that has
    // already fired during `handle` before the wait starts.
    EXPECT_TRUE(answer->done.wait_for(lock, std::chrono::seconds(30), [&] { return answer->result.has_value(); }))
        << message;
    return answer->result.value_or(Err(std::string("unanswered")));
  }

  // A call whose answer may come later.
  struct Pending {
    // Filled by the responder on whatever thread answers, and read by the test thread under the
    // same mutex.
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<Json>> result;

    // Checks without blocking. The cancel tests use this to prove that an answer was given
    // synchronously inside `handle`.
    bool ready() {
      std::lock_guard lock(mutex);
      return result.has_value();
    }
    bool wait_for(std::chrono::milliseconds limit) {
      std::unique_lock lock(mutex);
      return done.wait_for(lock, limit, [&] { return result.has_value(); });
    }
    // Never blocks: it yields the error "unanswered" when no answer has arrived yet.
    Result<Json> get() {
      std::lock_guard lock(mutex);
      return result.value_or(Err(std::string("unanswered")));
    }
  };
  // Like `call`, but returns as soon as `handle` does, leaving the answer to arrive in the
  // returned `Pending`.
  std::shared_ptr<Pending> start(const std::string& message) {
    auto pending = std::make_shared<Pending>();
    bridge_->handle(app_, platform::Sender{"main", "tessaline-app://localhost/", true}, message,
                    platform::Responder([pending](Result<Json> r) {
                      std::lock_guard lock(pending->mutex);
                      pending->result = std::move(r);
                      pending->done.notify_all();
                    }));
    return pending;
  }

  // Declared before `store_` and `services_`, so its home folder exists before their initializers
  // capture it.
  testing::DaemonSession session_;
  // Resolves the settings path lazily on each use, under the session's fake home. The second
  // argument is the fallback origin, and the lambda gives the probed settings.
  config::ConfigStore store_{[this]() -> Result<std::filesystem::path> {
                               return session_.home.path() / ".tessaline" / "desktop.yaml";
                             },
                             "https://primary.test",
                             [] { return config::DesktopConfig{"https://probed.test", {}, {}, {}}; }};
  std::atomic<bool> compact_{false};
  // The host pointer uses the aliasing constructor with an empty owner, so the services point at
  // `session_.host` without owning it. It stays valid only while the fixture lives.
  ShellServices services_{store_, std::make_shared<WindowGeometryKeeper>(store_, compact_), compact_, {},
                          std::shared_ptr<const daemon_manager::Host>(std::shared_ptr<void>(), &session_.host)};
  std::unique_ptr<bridge::Bridge> bridge_;
  // Records emitted events, notifications and queued UI tasks. Tests that rebuild the bridge also
  // replace it so that each case starts empty.
  std::shared_ptr<MockApp> app_ = std::make_shared<MockApp>();
};

TEST_F(DaemonCommandsTest, InstallEmitsProgressAndAnswersTheVersion) {
  // Plain HTTP transport, so the download goes to a local route the test controls.
  testing::TlsServer server({.transport = testing::TlsServer::Transport::http});
  const std::string body = "#!/bin/sh\necho 2.0.0\n";
  server.route("/agentd", {.body = body});
  // The fake answers the installed binary's `version` call, and the trailing newline is trimmed in
  // the answer "2.0.0".
  session_.runner.on({session_.path("Library/Application Support/Tessaline/bin/tessaline-agentd").native(), "version"},
                     Fake::exits(0, "2.0.0\n"));
  // A null `deferRestart` is accepted just like an absent one. The digest is computed from the
  // served body, so verification passes.
  const Json args = {{"downloadUrl", server.url("/agentd")}, {"sha256", sha256_hex(byte_view(body))}, {"deferRestart", nullptr}};
  const auto answer = call(Json{{"cmd", "install_or_update_daemon"}, {"args", args}}.dump());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, Json("2.0.0"));

  const auto events = app_->emitted();
  // At least five events in all: a start, a number of progress ticks and a final "done".
  ASSERT_GE(events.size(), 5u);
  for (const auto& e : events) EXPECT_EQ(e.event, "daemon-install-progress");
  // The first event is sent before any response head arrives, so the total size is still unknown
  // (null) and zero bytes have been counted.
  EXPECT_EQ(events.front().payload.dump(), R"({"stage":"downloading","downloaded_bytes":0,"total_bytes":null})");
  const std::string n = std::to_string(body.size());
  // For this 21-byte body the final event reads downloaded 21 and total 21.
  EXPECT_EQ(events.back().payload.dump(), R"({"stage":"done","downloaded_bytes":)" + n + R"(,"total_bytes":)" + n + "}");
}

TEST_F(DaemonCommandsTest, PairingHandsTheDaemonTheStreamUrlResolvedAtStart) {
  // Creates the fake folders that the pairing file is written into.
  session_.make_folders();
  const auto answer = call(R"({"cmd":"store_daemon_pairing","args":{"daemonId":"d-1","token":"t-secret"}})");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, Json(nullptr));
  // The file holds exactly two keys, in sorted order with two-space indentation. The token is not
  // among them.
  EXPECT_EQ(read_file_text(session_.path("Library/Application Support/Tessaline/agentd.json")).value(),
            "{\n  \"backend_url\": \"wss://old.test/api/daemon/stream\",\n  \"daemon_id\": \"d-1\"\n}");

  // Status after pairing: no binary has been written, so installed is false and the version is
  // null. The fake's `launchctl print` exit of 113 gives "not loaded", with no pid and zero runs.
  const auto status = call(R"({"cmd":"check_daemon_status"})");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->dump(),
            R"({"installed":false,"version":null,"paired":true,"daemon_id":"d-1","launch_agent_loaded":false,)"
            R"("state":"not loaded","pid":null,"runs":0,"last_exit":null,"started_at":null,"running_version":null})");
}

TEST_F(DaemonCommandsTest, AnswersAndRefusals) {
  // Only `bootout` fails here. The other launchctl calls still exit 0 through the fixture's
  // `otherwise` rule.
  session_.runner.on({"launchctl", "bootout"}, Fake::exits(3));
  const struct {
    const char* message;
    std::optional<Json> answer;
    const char* error;  // a fragment
  } cases[] = {
      {R"({"cmd":"restart_daemon"})", Json(nullptr), nullptr},
      {R"({"cmd":"stop_daemon"})", std::nullopt, "launchctl bootout failed \u2014 is the daemon installed?"},
      {R"({"cmd":"open_daemon_logs"})", Json(nullptr), nullptr},
      {R"({"cmd":"install_or_update_daemon","args":{"sha256":"ab"}})", std::nullopt, "downloadUrl"},
      {R"({"cmd":"install_or_update_daemon","args":{"downloadUrl":"http://x/","sha256":1}})", std::nullopt, "sha256"},
      {R"({"cmd":"install_or_update_daemon","args":{"downloadUrl":"u","sha256":"ab","deferRestart":"yes"}})",
       std::nullopt, "deferRestart"},
      {R"({"cmd":"store_daemon_pairing","args":{"daemonId":"d-1"}})", std::nullopt, "token"},
      {R"({"cmd":"store_daemon_pairing","args":{"token":"t"}})", std::nullopt, "daemonId"},
      {R"({"cmd":"start_daemon"})", std::nullopt, "the agent is not installed"},
      {R"({"cmd":"read_daemon_logs","args":{"lines":"10"}})", std::nullopt, "`lines`"},
      {R"({"cmd":"read_daemon_logs","args":{"lines":2.5}})", std::nullopt, "`lines`"},
      {R"({"cmd":"read_daemon_logs","args":{"lines":-1}})", std::nullopt, "`lines`"},
  };
  // Each refusal is checked only for containing its fragment, so the wording around the argument
  // name can change without breaking the test.
  for (const auto& c : cases) {
    const auto answer = call(c.message);
    if (c.answer) {
      ASSERT_TRUE(answer) << c.message << ": " << answer.error();
      EXPECT_EQ(*answer, *c.answer) << c.message;
    } else {
      ASSERT_FALSE(answer) << c.message;
      EXPECT_NE(answer.error().find(c.error), std::string::npos) << c.message << ": " << answer.error();
    }
  }
  // Exactly one folder was opened, which is the logs folder, and it was opened by the single
  // `open_daemon_logs` case.
  EXPECT_EQ(session_.opener.opened(), std::vector<std::string>{session_.path("Library/Logs/Tessaline").native()});
  // Every install case in the table fails argument checking, and none of them emits a progress
  // event. This means the arguments are checked before the download starts.
  EXPECT_TRUE(app_->emitted().empty()) << "refused installs send no event";
}

// A cancel is answered where it is called, at once, even while the install it cancels holds the
// control lane; that install then answers "cancelled" within a second, from a server that says
// nothing and from one that trickles alike, and the installed executable is the old one. With
// nothing running the cancel answers null all the same.
TEST_F(DaemonCommandsTest, CancelEndsTheRunningInstallAtOnce) {
  using namespace std::chrono_literals;
  // The installed executable. The partial download lives next to it with a `.download` suffix.
  const std::string binary = session_.path("Library/Application Support/Tessaline/bin/tessaline-agentd").native();
  const std::string download = binary + ".download";
  const std::string body(64 * 1024, 'b');
  // With no install running, the cancel still answers null, and it does so synchronously.
  auto idle = start(R"({"cmd":"cancel_daemon_install"})");
  ASSERT_TRUE(idle->ready()) << "answered where it was called";
  EXPECT_EQ(idle->get().value(), Json(nullptr));

  // The silent server stalls for 20 s before sending its head, so no bytes arrive and no partial
  // file should remain. The slow server sends 100-byte pieces every 200 ms: 65536 bytes comes to
  // about 656 pieces, or roughly 131 s, so the install cannot finish on its own during the test.
  const struct {
    const char* name;
    testing::Route route;
    bool kept;  // the part received stays for the next call
  } cases[] = {
      {"silent server", {.body = body, .stall_before_head = 20s}, false},
      {"slow server", {.headers = {{"ETag", "\"b1\""}}, .body = body, .piece_size = 100, .piece_pause = 200ms}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TlsServer server({.transport = testing::TlsServer::Transport::http});
    server.route("/agentd", c.route);
    session_.make_folders();
    // Plants an old executable so the test can show that a cancelled install leaves it in place.
    ASSERT_TRUE(atomic_replace(binary, byte_view("old executable"), 0755));
    const Json args = {{"downloadUrl", server.url("/agentd")}, {"sha256", sha256_hex(byte_view(body))}};
    auto install = start(Json{{"cmd", "install_or_update_daemon"}, {"args", args}}.dump());
    // Polls for up to 500 × 10 ms = 5 s until the server has seen the request, so the cancel
    // arrives mid-download and not before the install has started.
    for (int i = 0; i < 500 && server.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.requests().size(), 1u);
    if (c.kept) {
      // For the trickling case, the test waits until the partial file exists and then lets a piece
      // or two arrive, so there is received data to keep.
      for (int i = 0; i < 500 && !std::filesystem::exists(download); ++i) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(300ms);  // a few pieces
    }
    // The install must still be outstanding, or the cancel below would test nothing.
    ASSERT_FALSE(install->ready());

    const auto cancelled_at = std::chrono::steady_clock::now();
    auto cancel = start(R"({"cmd":"cancel_daemon_install"})");
    // The cancel has to be answered inside `handle`, even though the install is still holding the
    // control lane.
    ASSERT_TRUE(cancel->ready()) << "the cancel waited for the lane the install holds";
    EXPECT_EQ(cancel->get().value(), Json(nullptr));
    // The 10 s wait is only a backstop. The real requirement is the under-one-second check below.
    ASSERT_TRUE(install->wait_for(10s));
    const auto took = std::chrono::steady_clock::now() - cancelled_at;
    const auto answer = install->get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "cancelled");
    EXPECT_LT(took, 1s);
    // Prints the measured cancel latency for each case to the test output.
    std::cout << "[ cancel   ] " << c.name << ": the install answered "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after the cancel\n";
    EXPECT_EQ(read_file_text(binary).value(), "old executable");
    // The partial file survives only when the server sent an ETag and data had arrived. The silent
    // case leaves no file.
    EXPECT_EQ(std::filesystem::exists(download), c.kept);
    // A cancelled install emits no "done" or failure event, so the last progress event is still a
    // downloading one.
    EXPECT_EQ(app_->emitted().back().payload["stage"], "downloading");
  }

  // The next install is not cancelled by the earlier cancel.
  testing::TlsServer server({.transport = testing::TlsServer::Transport::http});
  server.route("/agentd", {.body = body});
  session_.runner.on({binary, "version"}, Fake::exits(0, "3.0\n"));
  const Json args = {{"downloadUrl", server.url("/agentd")}, {"sha256", sha256_hex(byte_view(body))}};
  const auto next = call(Json{{"cmd", "install_or_update_daemon"}, {"args", args}}.dump());
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, Json("3.0"));
}

// An install that ends while the window is hidden is told through one notification that says
// how it ended; with the window shown, the notifications turned off, or the install cancelled,
// nothing is told.
TEST_F(DaemonCommandsTest, AnInstallThatEndsOutOfSightIsToldOnce) {
  using namespace std::chrono_literals;
  const std::string binary = session_.path("Library/Application Support/Tessaline/bin/tessaline-agentd").native();
  const std::string body = "#!/bin/sh\necho 2.0.0\n";
  // The same fake version answer serves every case that reaches a successful install.
  session_.runner.on({binary, "version"}, Fake::exits(0, "2.0.0\n"));
  const struct {
    const char* name;
    bool hidden;
    bool installed_before;
    bool notifications;
    bool right_digest;
    bool cancelled;
    const char* told;  // title, or null for nothing
  } cases[] = {
      {"hidden, first install", true, false, true, true, false, "The Tessaline agent is installed"},
      {"hidden, upgrade", true, true, true, true, false, "The Tessaline agent is updated"},
      {"hidden, wrong digest", true, true, true, false, false, "The Tessaline agent could not be updated"},
      {"shown", false, false, true, true, false, nullptr},
      {"hidden, notifications off", true, false, false, true, false, nullptr},
      {"hidden, cancelled", true, false, true, true, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TlsServer server({.transport = testing::TlsServer::Transport::http});
    // Only the cancelled case stalls, so that the cancel lands before any bytes arrive.
    server.route("/agentd", c.cancelled ? testing::Route{.body = body, .stall_before_head = 20s}
                                        : testing::Route{.body = body});
    // Clears the fake Library folder between cases, so "installed before" is decided only by the
    // executable planted below.
    std::filesystem::remove_all(session_.path("Library"));
    session_.make_folders();
    if (c.installed_before) {
      ASSERT_TRUE(atomic_replace(binary, byte_view("old executable"), 0755));
    }
    // Each case gets its own preferences file, so the notifications setting does not leak from one
    // case to the next.
    testing::TempDir data;
    auto preferences = std::make_shared<PreferenceStore>(
        [&data]() -> Result<std::filesystem::path> { return data.path() / kPreferencesFile; });
    ASSERT_TRUE(preferences->update({.notifications = c.notifications}));
    // A copy of the fixture services with a notifier added. A new bridge and app are built over it
    // so that notifications are counted from zero.
    ShellServices services = services_;
    services.notifier = std::make_shared<Notifier>(preferences);
    bridge_ = std::make_unique<bridge::Bridge>(*load_permissions(), platform::TrustedOrigins(trusted_origins()));
    install_commands(*bridge_, services);
    app_ = std::make_shared<MockApp>();
    const auto window = std::make_shared<platform::mock::MockWindow>("main");
    app_->add_window(window);
    if (c.hidden) {
      // The notification is sent only when the main window is hidden at the time the install ends.
      ASSERT_TRUE(window->hide());
    }

    // Sixty-four zero characters make a well-formed digest that will not match, so the install
    // reaches the checksum step and fails there.
    const std::string digest = c.right_digest ? sha256_hex(byte_view(body)) : std::string(64, '0');
    const Json args = {{"downloadUrl", server.url("/agentd")}, {"sha256", digest}};
    if (c.cancelled) {
      auto install = start(Json{{"cmd", "install_or_update_daemon"}, {"args", args}}.dump());
      // Waits until the stalled request has been received, so the cancel interrupts a running
      // install.
      for (int i = 0; i < 500 && server.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
      (void)start(R"({"cmd":"cancel_daemon_install"})");
      ASSERT_TRUE(install->wait_for(10s));
      EXPECT_FALSE(install->get());
    } else {
      // A successful call should match a right digest, and a failed one a wrong digest.
      EXPECT_EQ(static_cast<bool>(call(Json{{"cmd", "install_or_update_daemon"}, {"args", args}}.dump())),
                c.right_digest);
    }
    const auto notifications = app_->notifications();
    if (!c.told) {
      // The streamed title is evaluated only when the expectation fails, which is when the list is
      // not empty.
      EXPECT_TRUE(notifications.empty()) << notifications.front().title;
      continue;
    }
    ASSERT_EQ(notifications.size(), 1u);
    // The id and page are the same for every outcome. Only the title and body say how the install
    // ended.
    EXPECT_EQ(notifications[0].id, "agent-installed");
    EXPECT_EQ(notifications[0].page, "agent");
    EXPECT_EQ(notifications[0].title, c.told);
    if (!c.right_digest) {
      // Checks that the body starts with the checksum-mismatch text, using `rfind` at position 0
      // as a prefix test.
      EXPECT_EQ(notifications[0].body.rfind("checksum mismatch: expected ", 0), 0u);
    }
  }
}

// The default is 200 lines, and no more than 1000 are given however many are asked for.
TEST_F(DaemonCommandsTest, ReadDaemonLogsAnswersBothFiles) {
  std::string out;
  for (int i = 1; i <= 1500; ++i) out += std::to_string(i) + "\n";
  // Only the stdout log is written. The stderr log is deliberately absent.
  session_.home.write("Library/Logs/Tessaline/agentd.out.log", out);
  const struct {
    const char* message;
    std::size_t lines;
    const char* first;
  } cases[] = {
      {R"({"cmd":"read_daemon_logs"})", 200, "1301"},
      {R"({"cmd":"read_daemon_logs","args":{"lines":null}})", 200, "1301"},
      {R"({"cmd":"read_daemon_logs","args":{"lines":3}})", 3, "1498"},
      {R"({"cmd":"read_daemon_logs","args":{"lines":5000}})", 1000, "501"},
  };
  for (const auto& c : cases) {
    const auto answer = call(c.message);
    ASSERT_TRUE(answer) << c.message << ": " << answer.error();
    const Json& stdout_log = (*answer)["stdout"];
    ASSERT_EQ(stdout_log["lines"].size(), c.lines) << c.message;
    EXPECT_EQ(stdout_log["lines"].front(), c.first) << c.message;
    EXPECT_EQ(stdout_log["lines"].back(), "1500") << c.message;
    EXPECT_EQ(stdout_log["missing"], false) << c.message;
    // A missing file is still reported with its path, a null modification time and no lines, not
    // as an error.
    EXPECT_EQ((*answer)["stderr"].dump(), R"({"path":")" +
                                              session_.path("Library/Logs/Tessaline/agentd.err.log").native() +
                                              R"(","modified_at":null,"lines":[],"missing":true})")
        << c.message;
  }
}

// Start-up keeps a paired daemon's backend URL in step with the stream URL of the settings, off
// the UI thread; without a pairing it does nothing and says nothing.
TEST_F(DaemonCommandsTest, StartupSyncsAPairedDaemonsBackendUrl) {
  const struct {
    const char* name;
    bool token;
    Fake::Reply kickstart;
    std::string expected_file;
    std::vector<std::string> expected_log;
  } cases[] = {
      {"paired", true, Fake::exits(0),
       "{\n  \"daemon_id\": \"d-1\",\n  \"backend_url\": \"wss://old.test/api/daemon/stream\"\n}", {}},
      {"paired, launchctl fails", true, Fake::exits(113),
       "{\n  \"daemon_id\": \"d-1\",\n  \"backend_url\": \"wss://old.test/api/daemon/stream\"\n}",
       {"WARN app_lib: failed to sync daemon backend URL: launchctl kickstart failed \u2014 is the daemon installed?"}},
      {"no token: no pairing", false, Fake::exits(0), R"({"backend_url":"wss://stale/api/daemon/stream","daemon_id":"d-1"})",
       {}},
  };
  for (const auto& c : cases) {
    // Each case gets its own session and services, so what `setup` does runs against fresh folders
    // and a fresh runner.
    testing::DaemonSession session;
    session.home.write(".tessaline/desktop.yaml", "dashboard_origin: https://old.test\n");
    session.make_folders();
    // A pairing file that points at a stale URL. The sync is expected to replace that URL with the
    // one derived from old.test.
    session.home.write("Library/Application Support/Tessaline/agentd.json",
                       R"({"backend_url":"wss://stale/api/daemon/stream","daemon_id":"d-1"})");
    if (c.token) {
      // The stored credential is what counts as a pairing. Without it, the stale file is left
      // alone.
      ASSERT_TRUE(session.credentials.store("com.tessaline.agentd", "d-1", "t"));
    }
    session.runner.on({"id", "-u"}, Fake::exits(0, "501\n"));
    // `kickstart` is scripted for each case, to show that a failing restart leaves the rewritten
    // file in place but logs a warning.
    session.runner.on({"launchctl", "kickstart"}, c.kickstart);
    config::ConfigStore store{[&]() -> Result<std::filesystem::path> {
                                return session.home.path() / ".tessaline" / "desktop.yaml";
                              },
                              "https://primary.test", [] { return config::DesktopConfig{"https://probed.test", {}, {}, {}}; }};
    std::atomic<bool> compact{false};
    const ShellServices services{store, std::make_shared<WindowGeometryKeeper>(store, compact), compact, {},
                                 std::shared_ptr<const daemon_manager::Host>(std::shared_ptr<void>(), &session.host)};
    auto app = std::make_shared<MockApp>();
    app->set_data_dir(session.home.path() / "data");
    app->add_window(std::make_shared<platform::mock::MockWindow>("main"));
    // Captures warn-level log lines for the duration of the case.
    const log::Capture capture("warn");

    // Runs the application's start-up against the mock app. The sync work is queued onto the app's
    // workers rather than done inline.
    setup(app, services);
    // The sync runs on the workers (the pairing check, then the control lane).
    app->workers().wait_idle();

    // Compared as exact text. After the sync, `daemon_id` comes before `backend_url`, which is the
    // reverse of the order the pairing command writes.
    EXPECT_EQ(read_file_text(session.path("Library/Application Support/Tessaline/agentd.json")).value(), c.expected_file)
        << c.name;
    EXPECT_EQ(capture.lines(), c.expected_log) << c.name;
    if (!c.token) {
      // Without a pairing, start-up does not even run `id -u`.
      EXPECT_TRUE(session.runner.calls().empty()) << c.name;
    }
  }
}

// What a removal keeps depends on one argument; a wrong one must remove nothing at all.
TEST_F(DaemonCommandsTest, RemoveKeepsTheLogsUnlessToldOtherwise) {
  struct Case {
    const char* args;
    bool removed;
    bool logs_kept;
  };
  // An absent, null or true `keepLogs` keeps the logs, while false removes them. Any non-boolean
  // value, including 0, refuses the whole removal.
  const Case cases[] = {
      {"{}", true, true},
      {R"({"keepLogs":null})", true, true},
      {R"({"keepLogs":true})", true, true},
      {R"({"keepLogs":false})", true, false},
      {R"({"keepLogs":"no"})", false, true},
      {R"({"keepLogs":0})", false, true},
  };
  const auto binary = session_.path("Library/Application Support/Tessaline/bin/tessaline-agentd");
  const auto log = session_.path("Library/Logs/Tessaline/agentd.out.log");
  for (const auto& c : cases) {
    // Recreates the folders, the binary and a log for each case, because earlier cases may have
    // removed them.
    session_.make_folders();
    session_.home.write("Library/Application Support/Tessaline/bin/tessaline-agentd", "#!/bin/sh\n");
    session_.home.write("Library/Logs/Tessaline/agentd.out.log", "started\n");
    const auto answer = call(std::string(R"({"cmd":"remove_daemon","args":)") + c.args + "}");
    if (c.removed) {
      ASSERT_TRUE(answer) << c.args << ": " << answer.error();
      EXPECT_EQ(*answer, Json(nullptr)) << c.args;
    } else {
      ASSERT_FALSE(answer) << c.args;
      EXPECT_NE(answer.error().find("keepLogs"), std::string::npos) << c.args << ": " << answer.error();
    }
    // A refused removal leaves the binary in place as well, so argument checking comes before
    // anything is deleted.
    EXPECT_EQ(std::filesystem::exists(binary), !c.removed) << c.args;
    EXPECT_EQ(std::filesystem::exists(log), c.logs_kept) << c.args;
  }
}

class RecordingClipboard final : public platform::Clipboard {
 public:
  // Records each text in the order it was set, so the test can count the copies and compare the
  // answer with the copied text.
  void set_text(const std::string& text) override { texts.push_back(text); }
  std::vector<std::string> texts;
};

// The report reaches the clipboard only through the UI thread's queue, and the page gets the
// very text that was copied.
TEST_F(DaemonCommandsTest, DiagnosticsAreCopiedOnTheUiThreadAndAnsweredWithTheText) {
  // With the fixture's services, which have no clipboard, the command is refused with this exact
  // error.
  EXPECT_EQ(call(R"({"cmd":"copy_diagnostics"})").error(), "the clipboard is not available");

  const auto clipboard = std::make_shared<RecordingClipboard>();
  // Rebuilds the bridge over a copy of the services that has the recording clipboard, leaving the
  // fixture's own services untouched.
  ShellServices services = services_;
  services.clipboard = clipboard;
  auto permissions = load_permissions();
  ASSERT_TRUE(permissions) << permissions.error();
  bridge_ = std::make_unique<bridge::Bridge>(std::move(*permissions), platform::TrustedOrigins(trusted_origins()));
  install_commands(*bridge_, services);

  const auto pending = start(R"({"cmd":"copy_diagnostics"})");
  // Polls for up to 3000 × 10 ms = 30 s. Each round first checks that nothing has been copied,
  // then drains the UI queue. A copy that happened off the UI thread would show up here before
  // `run_pending`.
  for (int round = 0; round < 3000 && !pending->ready(); ++round) {
    EXPECT_TRUE(clipboard->texts.empty()) << "copied before the UI thread ran it";
    pending->wait_for(std::chrono::milliseconds(10));
    app_->run_pending();
  }
  const auto answer = pending->get();
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(clipboard->texts.size(), 1u);
  // The answer is exactly the string that reached the clipboard, not a report generated a second
  // time.
  EXPECT_EQ(*answer, Json(clipboard->texts.front()));
  // The report starts with a fixed heading line followed by the application line.
  EXPECT_EQ(clipboard->texts.front().rfind("Diagnostics\nApplication: Tessaline 0.126.5", 0), 0u)
      << clipboard->texts.front();
}

}  // namespace
}  // namespace tessaline
