/*
 * Drives the bridge that turns a page's JSON command messages into answers, using a mock app and a
 * mock window. It checks which senders may call, the order of the checks (name, then permission,
 * then arguments), what happens to a throwing or oversized call, and when the answer observer
 * fires. It also tests Responder, Permissions parsing, Args decoding and url_origin on their own.
 * Each call goes through handle() with a Responder that records its answer. Most commands answer
 * before handle() returns, so call() can check the count right away; the all-commands test waits
 * on a promise instead.
 */
#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "support/log.h"

#include "bridge/args.h"
#include "bridge/core_commands.h"
#include "platform/mock/mock_app.h"
#include "shell/bundle_config.h"
#include "shell/commands.h"
#include "test_support.h"

namespace tessaline::bridge {
namespace {

using platform::Monitor;
using platform::url_origin;
namespace mock = platform::mock;

// What a page gets back: the resolved JSON text, or "error: <text>".
struct Answer {
  // Counted so the tests can show each call is answered exactly once.
  int count = 0;
  std::string text;
};

// The lambda holds `answer` by reference, so the Answer must outlive every copy of the responder,
// including the rejection a dropped copy sends.
Responder recording(Answer& answer) {
  return Responder([&answer](Result<Json> r) {
    ++answer.count;
    answer.text = r ? r->dump() : "error: " + r.error();
  });
}

// The shell's commands need settings to work on; these tests never reach them.
const ShellServices& no_settings() {
  // The path lookup always fails, so this store can never reach a settings file on disk.
  static config::ConfigStore store([]() -> Result<std::filesystem::path> { return Err("HOME is not set"); },
                                   "https://primary.test",
                                   [] { return config::DesktopConfig{"https://primary.test", {}, {}, {}}; });
  // Function-local statics are built once and shared by every test that uses them.
  static std::atomic<bool> compact{false};
  static const ShellServices services{store, std::make_shared<WindowGeometryKeeper>(store, compact), compact};
  (void)store.resolved();  // answered at once from here on
  return services;
}

class BridgeTest : public ::testing::Test {
 protected:
  // app_ and window_ are declared before bridge_, but only bridge_ is set in the initializer list;
  // the window is made and added in the body.
  BridgeTest() : bridge_(make_bridge()) {
    window_ = std::make_shared<mock::MockWindow>("main");
    app_->add_window(window_);
  }

  static Bridge make_bridge() {
    // The permissions as shipped. Core commands are added first, then the shell's commands, which
    // work on the shared no_settings() services.
    auto permissions = load_permissions();
    EXPECT_TRUE(permissions) << permissions.error();
    Bridge bridge(std::move(*permissions), platform::TrustedOrigins(trusted_origins()));
    add_core_commands(bridge);
    install_commands(bridge, no_settings());
    return bridge;
  }

  // By default the sender is the main window, on the dashboard's URL, in the main frame: the one
  // sender every check accepts.
  Answer call(std::string_view message, Sender sender = {"main", "tessaline-app://localhost/", true}) {
    Answer answer;
    bridge_.handle(app_, sender, message, recording(answer));
    // Fails any command here that answers later or more than once.
    EXPECT_EQ(answer.count, 1) << "message: " << message;
    return answer;
  }

  std::shared_ptr<mock::MockApp> app_ = std::make_shared<mock::MockApp>();
  std::shared_ptr<mock::MockWindow> window_;
  Bridge bridge_;
};

TEST_F(BridgeTest, CommandsOnlyFromTheDashboardsMainFrame) {
  struct Case {
    std::string url;
    bool main_frame;
    bool accepted;
  };
  // A sender is accepted only from the main frame, when the scheme and host match regardless of
  // case, with no port and no user part; the path and query do not matter.
  const Case cases[] = {
      {"tessaline-app://localhost/", true, true},
      {"tessaline-app://localhost", true, true},
      {"tessaline-app://localhost/settings/profile?tab=1", true, true},
      {"tessaline-app://LOCALHOST/", true, true},
      {"TESSALINE-APP://localhost/", true, true},
      {"tessaline-app://localhost/", false, false},
      {"tessaline-app://localhost.evil/", true, false},
      {"tessaline-app://localhost:8080/", true, false},
      {"tessaline-app://localhost@evil/", true, false},
      {"tessaline-app://evil@localhost/", true, false},
      {"tessaline-app://evil/", true, false},
      {"http://localhost/", true, false},
      {"http://localhost:3100/", true, false},
      {"data:text/html,<p>x</p>", true, false},
      {"about:blank", true, false},
      {"", true, false},
  };
  for (const auto& c : cases) {
    const Answer a = call(R"({"cmd":"platform"})", Sender{"main", c.url, c.main_frame});
    // In this setup the platform command answers "macos".
    EXPECT_EQ(a.text, c.accepted ? "\"macos\"" : "error: commands are accepted only from the dashboard's main frame")
        << "url: " << c.url << " main frame: " << c.main_frame;
  }
}

TEST_F(BridgeTest, ChecksRunInOrderNameThenPermissionThenArguments) {
  // Names match exactly, case and spaces included. A command that is not granted is refused before
  // its arguments are read. A malformed message fails before any name lookup.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"cmd":"platform"})", "\"macos\""},
      {R"({"cmd":"platform","args":{"anything":[1,2]}})", "\"macos\""},
      {R"({"cmd":"platform","args":null})", "\"macos\""},
      {R"({"cmd":"Platform"})", "error: command Platform not found"},
      {R"({"cmd":"platform "})", "error: command platform  not found"},
      {R"({"cmd":"no_such_command"})", "error: command no_such_command not found"},
      {R"({"cmd":"activate_frontend_update"})",
       "error: command activate_frontend_update not allowed for window \"main\""},
      {R"({"cmd":"core:window:set_position","args":{"x":1,"y":2}})",
       "error: command core:window:set_position not allowed for window \"main\""},
      {R"({"cmd":"core:window:set_size","args":{"width":1,"height":2}})",
       "error: command core:window:set_size not allowed for window \"main\""},
      {R"({"cmd":"core:window:hide"})", "error: command core:window:hide not allowed for window \"main\""},
      {R"({"cmd":"core:window:show"})", "error: command core:window:show not allowed for window \"main\""},
      {R"({"cmd":"core:window:close"})", "error: command core:window:close not allowed for window \"main\""},
      {R"({"cmd":"core:window:create"})", "error: command core:window:create not allowed for window \"main\""},
      // Not granted comes before the arguments: bad arguments do not change the answer.
      {R"({"cmd":"core:window:set_size","args":{"width":"wide"}})",
       "error: command core:window:set_size not allowed for window \"main\""},
      {R"({"cmd":"activate_frontend_update","args":[1]})",
       "error: command activate_frontend_update not allowed for window \"main\""},
      // Granted, known, and not built yet.
      {R"({"cmd":"check_daemon_status"})", "error: command check_daemon_status is not available in this build"},
      {R"({"cmd":"platform","args":[1]})", "error: invalid args for command `platform`: expected an object"},
      {R"({"cmd":7})", "error: invalid command message: \"cmd\" must be a string"},
      {R"([1,2])", "error: invalid command message: command message is not a JSON object"},
      {R"({"cmd":"platform")", "error: invalid command message: command message is not a JSON object"},
      {R"({"cmd":"core:app:version"})", "\"0.126.5\""},
      {R"({"cmd":"core:app:name"})", "\"Tessaline\""},
      {R"({"cmd":"core:app:identifier"})", "\"com.tessaline.agent\""},
      {R"({"cmd":"core:window:outer_size"})", R"({"width":800,"height":600})"},
      {R"({"cmd":"core:window:is_maximized"})", "false"},
      {R"({"cmd":"core:window:theme"})", "\"light\""},
      {R"({"cmd":"core:event:emit"})", "error: invalid args `event` for command `core:event:emit`: missing required key"},
  };
  // Every case goes through call(), so each must answer at once and exactly once.
  for (const auto& [message, expected] : cases) EXPECT_EQ(call(message).text, expected) << "message: " << message;
  // Refused commands never reached the window.
  EXPECT_EQ(window_->calls(), std::vector<std::string>{});
}

TEST_F(BridgeTest, AThrowingCommandIsAnsweredWithAnErrorAndTheNextCallWorks) {
  // Captures log lines, so the test can check the single error line below.
  log::Capture capture;
  bridge_.add_command("platform", [](const AppHandle&, const Invocation&, const Responder&) {
    throw std::runtime_error("disk on fire");
  });
  EXPECT_EQ(call(R"({"cmd":"platform"})").text, "error: command platform failed: disk on fire");
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"ERROR app_lib: command platform failed: disk on fire"});
  // The bridge keeps working after a command threw.
  EXPECT_EQ(call(R"({"cmd":"core:app:version"})").text, "\"0.126.5\"");
}

TEST_F(BridgeTest, AnOversizedMessageIsRefusedBeforeItIsRead) {
  // The payload alone is kMaxMessageBytes long, so the whole message, wrapper included, exceeds
  // the limit. The error quotes the message's real size.
  const std::string message = R"({"cmd":"platform","args":{"blob":")" + std::string(platform::kMaxMessageBytes, 'x') + R"("}})";
  EXPECT_EQ(call(message).text, "error: invalid command message: " + std::to_string(message.size()) +
                                    " bytes is more than the 4194304 a message may have");
}

TEST_F(BridgeTest, UngrantedButKnownCommandsAreNotAllowedRatherThanUnknown) {
  // Every command of the dashboard is known, granted or not; the not-yet-built ones that the
  // capability grants are answered as unavailable.
  testing::TempDir data;
  // A temporary data directory for the commands that touch the application's data.
  app_->set_data_dir(data.path());
  for (const auto name : kCommandNames) {
    if (name == "restart_app") continue;  // never answered: the application relaunches
    // Some answer from a worker: wait for each answer.
    auto answered = std::make_shared<std::promise<std::string>>();
    bridge_.handle(app_, Sender{"main", "tessaline-app://localhost/", true},
                   R"({"cmd":")" + std::string(name) + R"("})", Responder([answered](Result<Json> r) {
                     answered->set_value(r ? r->dump() : "error: " + r.error());
                   }));
    // Up to 30 s per command, since some answer from a worker thread.
    auto text = answered->get_future();
    ASSERT_EQ(text.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
    const std::string answer = text.get();
    // Any answer but "not found" passes, whether success, refusal, unavailable or another error:
    // each shows the name is known.
    EXPECT_EQ(answer.find("not found"), std::string::npos) << name << ": " << answer;
  }
}

TEST_F(BridgeTest, WindowActionsReachTheCallingWindow) {
  // Both actions answer null and are recorded on the mock window, in call order.
  EXPECT_EQ(call(R"({"cmd":"core:window:toggle_maximize"})").text, "null");
  EXPECT_EQ(call(R"({"cmd":"core:window:start_dragging"})").text, "null");
  EXPECT_EQ(window_->calls(), (std::vector<std::string>{"toggle_maximize", "start_dragging"}));

  // After this, the mock's start_dragging fails with this text, which reaches the page as the
  // error.
  window_->fail("start_dragging", "no button is pressed");
  EXPECT_EQ(call(R"({"cmd":"core:window:start_dragging"})").text, "error: no button is pressed");

  // A window the capability does not name is granted nothing (see 747).
  const Answer a = call(R"({"cmd":"core:window:outer_size"})", Sender{"other", "tessaline-app://localhost/", true});
  EXPECT_EQ(a.text, "error: command core:window:outer_size not allowed for window \"other\"");
}

TEST_F(BridgeTest, EmitReachesThePage) {
  EXPECT_EQ(call(R"({"cmd":"core:event:emit","args":{"event":"ping","payload":{"b":1,"a":2}}})").text, "null");
  ASSERT_EQ(app_->emitted().size(), 1u);
  EXPECT_EQ(app_->emitted()[0].event, "ping");
  // The payload keeps its key order, b before a.
  EXPECT_EQ(app_->emitted()[0].payload.dump(), R"({"b":1,"a":2})");
}

TEST_F(BridgeTest, MonitorsKeepTheirFieldOrder) {
  // The index 0 makes DP-1 the current monitor.
  window_->set_monitors({Monitor{"DP-1", {0, 0}, {2560, 1440}, {0, 25}, {2560, 1415}, 2.0}}, 0);
  // Fields come out in a fixed order with camelCase names, and the scale factor prints as 2.0.
  EXPECT_EQ(call(R"({"cmd":"core:window:current_monitor"})").text,
            R"({"name":"DP-1","position":{"x":0,"y":0},"size":{"width":2560,"height":1440},)"
            R"("workArea":{"position":{"x":0,"y":25},"size":{"width":2560,"height":1415}},"scaleFactor":2.0})");
}

TEST(Responder, AnswersExactlyOnce) {
  Answer answer;
  {
    Responder r = recording(answer);
    // Copies share one answered state: the first resolve or reject wins, and every later one is
    // ignored.
    Responder copy = r;
    r.resolve("first");
    copy.reject("second");
    r.resolve("third");
  }
  EXPECT_EQ(answer.count, 1);
  EXPECT_EQ(answer.text, "\"first\"");
}

TEST(Responder, AnUnansweredCallIsRejectedWhenDropped) {
  Answer answer;
  { Responder r = recording(answer); }
  // A responder dropped without an answer rejects the call once, with a fixed message.
  EXPECT_EQ(answer.count, 1);
  EXPECT_EQ(answer.text, "error: command ended without an answer");
}

TEST(Permissions, MainWindowGetsTheDashboardAndCoreSets) {
  auto permissions = load_permissions();
  ASSERT_TRUE(permissions) << permissions.error();
  for (const auto name : kCommandNames) {
    // The main window is granted every dashboard command except activate_frontend_update.
    EXPECT_EQ(permissions->allows("main", name), name != "activate_frontend_update") << name;
  }
  for (const char* granted : {"core:app:version", "core:event:emit", "core:window:outer_position",
                              "core:window:available_monitors", "core:window:start_dragging",
                              "core:window:toggle_maximize", "core:webview:toggle_devtools"}) {
    EXPECT_TRUE(permissions->allows("main", granted)) << granted;
  }
  for (const char* refused : {"core:window:set_position", "core:window:set_size", "core:window:set_min_size",
                              "core:window:center", "core:window:show", "core:window:hide",
                              "core:window:set_focus", "core:window:close", "core:window:create"}) {
    EXPECT_FALSE(permissions->allows("main", refused)) << refused;
  }
  EXPECT_TRUE(permissions->granted("other").empty());
}

TEST(Permissions, RejectsBrokenDefinitions) {
  // Sets s1 and s2 name each other, so resolving them must survive the cycle.
  const std::string defs =
      R"({"permissions":[{"identifier":"allow-a","commands":["a"]}],)"
      R"("sets":[{"identifier":"s1","permissions":["s2","allow-a"]},{"identifier":"s2","permissions":["s1"]}]})";
  struct Case {
    std::string defs, capability, error;  // empty error: parses
  };
  const Case cases[] = {
      {defs, R"({"windows":["main"],"permissions":["s1"]})", ""},
      {defs, R"({"windows":["main"],"permissions":["allow-b"]})", "unknown permission: allow-b"},
      {defs, R"({"permissions":["s1"]})", "capability: \"windows\" must be a list of strings"},
      {defs, R"(not json)", "capability is not a JSON object"},
      {R"({"permissions":[{"identifier":"x","commands":["a"]},{"identifier":"x","commands":["b"]}]})",
       R"({"windows":["main"],"permissions":[]})", "permission defined twice: x"},
      {R"({"permissions":[{"commands":["a"]}]})", R"({"windows":["main"],"permissions":[]})",
       "permission file: an entry of \"permissions\" has no identifier"},
  };
  for (const auto& c : cases) {
    // Takes the permission definitions and a list of capability texts.
    auto p = Permissions::parse(c.defs, {c.capability});
    if (c.error.empty()) {
      ASSERT_TRUE(p) << p.error();
      EXPECT_TRUE(p->allows("main", "a"));  // through a cycle of sets
    } else {
      ASSERT_FALSE(p) << c.capability;
      EXPECT_EQ(p.error(), c.error);
    }
  }
}

TEST(Args, DecodesByTypeAndNamesTheKey) {
  // An invocation carries the command name, its arguments and the calling window's label.
  const Invocation inv{"set_auth_window_mode",
                       Json::parse(R"({"compact":"true","flag":true,"none":null,"n":3,"s":"x","extra":1})"),
                       "main"};
  const Args args(inv);
  // The string "true" is not turned into a boolean; the error names the key, the command and the
  // type found.
  EXPECT_EQ(args.boolean("compact").error(),
            "invalid args `compact` for command `set_auth_window_mode`: expected a boolean, got string");
  EXPECT_EQ(args.string("token").error(),
            "invalid args `token` for command `set_auth_window_mode`: missing required key");
  EXPECT_EQ(args.boolean("flag").value(), true);
  // For optional keys, null and an absent key both give nullopt, while a wrong type is an error
  // (792).
  EXPECT_EQ(args.optional_boolean("none").value(), std::nullopt);
  EXPECT_EQ(args.optional_boolean("absent").value(), std::nullopt);
  EXPECT_EQ(args.optional_boolean("flag").value(), std::optional<bool>(true));
  EXPECT_FALSE(args.optional_boolean("s"));
  // For a required string, null is a wrong type, not a missing value.
  EXPECT_FALSE(args.string("none"));
  EXPECT_EQ(args.integer("n").value(), 3);
  EXPECT_FALSE(args.integer("s"));
  EXPECT_EQ(args.string("s").value(), "x");
}

TEST(Args, OptionalStringsAndValuesTreatNullAsAbsent) {
  const Invocation inv{"dialog:save", Json::parse(R"({"none":null,"n":3,"s":"x","list":[1]})"), "main"};
  const Args args(inv);
  EXPECT_EQ(args.optional_string("s").value(), std::optional<std::string>("x"));
  EXPECT_EQ(args.optional_string("none").value(), std::nullopt);
  EXPECT_EQ(args.optional_string("absent").value(), std::nullopt);
  EXPECT_EQ(args.optional_string("n").error(),
            "invalid args `n` for command `dialog:save`: expected a string or null, got number");
  EXPECT_EQ(args.optional_value("list").value(), std::optional<Json>(Json::parse("[1]")));
  EXPECT_EQ(args.optional_value("none").value(), std::nullopt);
  EXPECT_EQ(args.optional_value("absent").value(), std::nullopt);
}

TEST(UrlOrigin, SchemeHostAndPortWithoutCase) {
  // The origin is lowercased and keeps the port but drops the path, query and fragment. A user
  // part, a missing host or a URL without "//" gives nullopt.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"tessaline-app://localhost/", "tessaline-app://localhost"},
      {"Tessaline-App://LocalHost/a?b#c", "tessaline-app://localhost"},
      {"http://localhost:3100/x", "http://localhost:3100"},
      {"tessaline-app://a@b/", std::nullopt},
      {"about:blank", std::nullopt},
      {"://x", std::nullopt},
      {"tessaline-app:///x", std::nullopt},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(url_origin(url), origin) << url;
}

}  // namespace
}  // namespace tessaline::bridge

namespace tessaline::bridge {
namespace {

TEST_F(BridgeTest, AnswerObserverSeesEveryAnsweredCallWithItsArgumentsAfterItsAnswer) {
  struct Case {
    std::string message;
    std::string command;  // as observed
    Json args;            // as observed: {} when the call was refused before they were read
  };
  // When a call is refused before its arguments are read (unknown name, not granted, args not an
  // object), the observer gets an empty object.
  const Case cases[] = {
      {R"({"cmd":"platform"})", "platform", Json::object()},
      {R"({"cmd":"core:event:emit","args":{"event":"dashboard-drawn"}})", "core:event:emit",
       Json{{"event", "dashboard-drawn"}}},
      // Refused by name, by permission and by the shape of the arguments: still answered.
      {R"({"cmd":"Platform","args":{"a":1}})", "Platform", Json::object()},
      {R"({"cmd":"core:window:close","args":{"a":1}})", "core:window:close", Json::object()},
      {R"({"cmd":"core:event:emit","args":[1]})", "core:event:emit", Json::object()},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, Json>> seen;
    Answer answer;
    // The observer is replaced for each case and checks that the page already has its answer.
    bridge_.set_answer_observer([&](std::string_view command, const Json& args) {
      seen.emplace_back(std::string(command), args);
      EXPECT_EQ(answer.count, 1) << "observed before the page was answered: " << c.message;
    });
    bridge_.handle(app_, {"main", "tessaline-app://localhost/", true}, c.message, recording(answer));
    // Exactly one observation for each handled call.
    ASSERT_EQ(seen.size(), 1u) << c.message;
    EXPECT_EQ(seen[0].first, c.command) << c.message;
    EXPECT_EQ(seen[0].second, c.args) << c.message;
  }
}

TEST_F(BridgeTest, AnswerObserverNeverSeesCallsOfOtherPages) {
  int seen = 0;
  bridge_.set_answer_observer([&](std::string_view, const Json&) { ++seen; });
  const std::string emit = R"({"cmd":"core:event:emit","args":{"event":"dashboard-drawn"}})";
  // Calls from another origin and from a subframe are refused (the prefix test) and never
  // observed.
  EXPECT_EQ(call(emit, {"main", "https://elsewhere.example/", true}).text.rfind("error: ", 0), 0u);
  EXPECT_EQ(call(emit, {"main", "tessaline-app://localhost/", false}).text.rfind("error: ", 0), 0u);
  EXPECT_EQ(seen, 0);
}

}  // namespace
}  // namespace tessaline::bridge
