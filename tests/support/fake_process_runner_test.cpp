/*
 * Tests FakeProcessRunner, which answers run_captured, run_inherited and start_detached from
 * replies scripted with on() for an argv prefix and with otherwise() for anything unscripted. It
 * records each call it accepts. A call is answered by the longest scripted prefix matching its
 * argv. Replies given to the same prefix are used in turn, and the last one repeats. A reply can
 * be an exit with optional output, a kill by signal, a start failure built from an errno, or a
 * plain error text. An empty argv or a detached call with a time limit is refused with an error
 * before anything is recorded.
 */
#include "support/fake_process_runner.h"

#include <cerrno>
#include <csignal>

#include <gtest/gtest.h>

#include "test_support.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using testing::text;

// Exit code, or the error text, of a captured call of `argv`.
std::string outcome(FakeProcessRunner& runner, std::vector<std::string> argv) {
  // Collapses a Result into one string: the error text on failure, otherwise ExitStatus::describe,
  // such as "exit code 113".
  auto result = runner.run_captured({.argv = std::move(argv)});
  if (!result) return result.error();
  return result->status.describe();
}

// Matching compares whole arguments, so "launchctl2" does not match "launchctl". With no matching
// prefix and no otherwise(), a call fails with ENOENT text, as if the program could not be found.
TEST(FakeProcessRunner, LongestMatchingPrefixAnswers) {
  FakeProcessRunner runner;
  runner.on({"launchctl"}, FakeProcessRunner::exits(1));
  runner.on({"launchctl", "print"}, FakeProcessRunner::exits(113));
  runner.on({"launchctl", "print", "gui/501/special"}, FakeProcessRunner::exits(0));
  // Trace: {"launchctl", "print", "gui/501/x"} matches the one- and two-element prefixes, and the
  // longer gives 113. Arguments after "gui/501/special" still match the three-element prefix,
  // which gives 0.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"launchctl", "print", "gui/501/x"}, "exit code 113"},
      {{"launchctl", "print", "gui/501/special"}, "exit code 0"},
      {{"launchctl", "print", "gui/501/special", "more"}, "exit code 0"},
      {{"launchctl", "bootout", "gui/501/x"}, "exit code 1"},
      {{"launchctl"}, "exit code 1"},
      {{"launchctl2"}, "No such file or directory (os error 2)"},
      {{"id", "-u"}, "No such file or directory (os error 2)"},
  };
  for (const auto& [argv, expected] : cases) {
    EXPECT_EQ(outcome(runner, argv), expected) << ::testing::PrintToString(argv);
  }
}

// The queue is kept per prefix: the replies for {"launchctl", "print"} come as 0, 0, 113, and a
// fourth call reuses 113. The reply for {"id"} in between joins no other queue.
TEST(FakeProcessRunner, RepliesComeInOrderAndTheLastOneStays) {
  FakeProcessRunner runner;
  runner.on({"launchctl", "print"}, FakeProcessRunner::exits(0));
  runner.on({"id"}, FakeProcessRunner::exits(0, "501\n"));
  runner.on({"launchctl", "print"}, FakeProcessRunner::exits(0));
  runner.on({"launchctl", "print"}, FakeProcessRunner::exits(113));
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(outcome(runner, {"launchctl", "print", "x"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"exit code 0", "exit code 0", "exit code 113", "exit code 113"}));
  // The only reply for {"id"} keeps answering.
  EXPECT_EQ(outcome(runner, {"id", "-u"}), "exit code 0");
}

// exits() takes stdout and stderr text. cannot_start() turns an errno into "text (os error N)".
// fails() gives its text back as the error unchanged.
TEST(FakeProcessRunner, RepliesCarryOutputSignalsAndStartFailures) {
  FakeProcessRunner runner;
  runner.on({"id"}, FakeProcessRunner::exits(0, "501\n", "warning\n"));
  runner.on({"killed"}, FakeProcessRunner::killed_by(SIGKILL));
  runner.on({"security"}, FakeProcessRunner::cannot_start(EACCES));
  runner.on({"slow"}, FakeProcessRunner::fails("timed out after 10 ms; the process was killed"));

  auto id = runner.run_captured({.argv = {"id", "-u"}});
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(text(id->out), "501\n");
  EXPECT_EQ(text(id->err), "warning\n");
  EXPECT_TRUE(id->status.success());

  auto killed = runner.run_inherited({.argv = {"killed"}});
  ASSERT_TRUE(killed) << killed.error();
  // A killed_by reply arrives as a successful Result whose ExitStatus equals ExitStatus::killed_by
  // and is not a success.
  EXPECT_EQ(*killed, ExitStatus::killed_by(SIGKILL));
  EXPECT_FALSE(killed->success());

  EXPECT_EQ(runner.run_inherited({.argv = {"security", "-i"}}).error(), "Permission denied (os error 13)");
  // start_detached uses the same replies: a start failure becomes its error, while an exit reply
  // lets it succeed, as the last line shows.
  EXPECT_EQ(runner.start_detached({.argv = {"security"}}).error(), "Permission denied (os error 13)");
  EXPECT_EQ(runner.run_captured({.argv = {"slow"}}).error(), "timed out after 10 ms; the process was killed");
  EXPECT_TRUE(runner.start_detached({.argv = {"id"}}));
}

TEST(FakeProcessRunner, OtherwiseAnswersUnscriptedCalls) {
  FakeProcessRunner runner;
  runner.on({"id"}, FakeProcessRunner::exits(0, "501\n"));
  runner.otherwise(FakeProcessRunner::exits(7));
  EXPECT_EQ(outcome(runner, {"anything"}), "exit code 7");
  EXPECT_EQ(outcome(runner, {"id"}), "exit code 0");
}

// Each recorded call keeps the way it was made and the whole ProcessCall, including input,
// environment, working directory and timeout.
TEST(FakeProcessRunner, RecordsEveryCallAsGiven) {
  FakeProcessRunner runner;
  runner.otherwise(FakeProcessRunner::exits(0));
  ProcessCall keychain{.argv = {"/usr/bin/security", "-i"}, .input = Bytes{'t', 'o', 'k', '\n'}};
  keychain.environment.set("TESSALINE_LAUNCHD_LABEL", "com.example.test");
  const ProcessCall opener{.argv = {"open", "/home/u/Library/Logs/Tessaline"},
                           .environment = Environment(),
                           .working_directory = "/tmp",
                           .timeout = 5s};
  (void)runner.run_captured({.argv = {"id", "-u"}});
  (void)runner.run_inherited(keychain);
  (void)runner.start_detached({.argv = {"xdg-open", "https://example.com/a b"}});
  (void)runner.run_inherited(opener);

  // lines() joins the way and the argv with single spaces and no quoting, so the space inside the
  // URL looks like a separator.
  EXPECT_EQ(runner.lines(), (std::vector<std::string>{
                                "captured id -u",
                                "inherited /usr/bin/security -i",
                                "detached xdg-open https://example.com/a b",
                                "inherited open /home/u/Library/Logs/Tessaline",
                            }));
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 4u);
  // calls() lists the calls in the order they were made.
  EXPECT_EQ(calls[1].way, ProcessWay::inherited);
  EXPECT_EQ(calls[1].call.input, keychain.input);
  EXPECT_EQ(calls[1].call.environment.get("TESSALINE_LAUNCHD_LABEL"), "com.example.test");
  EXPECT_EQ(calls[1].call.environment, keychain.environment);
  // An input that was not given stays empty as an optional, not as zero bytes.
  EXPECT_FALSE(calls[0].call.input.has_value());
  EXPECT_EQ(calls[3].call.environment, Environment());
  EXPECT_EQ(calls[3].call.working_directory, "/tmp");
  EXPECT_EQ(calls[3].call.timeout, 5s);
}

// Both checks run before any scripted reply and before recording, even with otherwise() set.
TEST(FakeProcessRunner, RefusesMalformedCallsLikeTheRealRunnerWithoutRecordingThem) {
  FakeProcessRunner runner;
  runner.otherwise(FakeProcessRunner::exits(0));
  EXPECT_EQ(runner.run_captured({.argv = {}}).error(), "no program to run: the argument list is empty");
  EXPECT_EQ(runner.start_detached({.argv = {"xdg-open"}, .timeout = 1s}).error(),
            "a detached program takes no time limit");
  EXPECT_TRUE(runner.calls().empty());
}

}  // namespace
}  // namespace tessaline
