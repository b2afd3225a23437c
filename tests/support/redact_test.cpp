#include "support/redact.h"

#include <gtest/gtest.h>

#include "support/log.h"

namespace tessaline {
namespace {

TEST(Redact, HidesValuesThatLookSecret) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"token=abc123", "token=[redacted]"},
      {"pairing token: abc123 for daemon-1", "pairing token: [redacted] for daemon-1"},
      {R"({"token": "abc123", "daemon_id": "d-1"})", R"({"token": "[redacted]", "daemon_id": "d-1"})"},
      {"TOKEN = abc123", "TOKEN = [redacted]"},
      // A query's other values go too: which of them are secret cannot be told.
      {"api_key=k1&x=2", "api_key=[redacted]&x=[redacted]"},
      {"Authorization: Bearer abc.def.ghi", "Authorization: [redacted]"},
      {"Bearer abc.def.ghi", "Bearer [redacted]"},
      {"client_secret=s3 and password=p4ss", "client_secret=[redacted] and password=[redacted]"},
      {"Cookie: session=abc", "Cookie: [redacted]"},
      {"wss://user:pa55@host.example/ws", "wss://[redacted]@host.example/ws"},
      {"https://host.example/a?code=abc&state=x#frag", "https://host.example/a?code=[redacted]&state=[redacted]#frag"},
      // Nothing secret: left as it is.
      {"launchctl bootout failed: 5", "launchctl bootout failed: 5"},
      {"https://app.tessaline.dev/api", "https://app.tessaline.dev/api"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.text), c.expected) << c.text;
}

TEST(Redact, ScrubsKnownSecretsWhereverTheyAre) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string expected;
  };
  const Case cases[] = {
      {"failed for tok-1 and tok-1again", {"tok-1"}, "failed for [redacted] and [redacted]again"},
      {"no secret here", {"tok-1"}, "no secret here"},
      {"empty secrets change nothing", {""}, "empty secrets change nothing"},
      {"a]b", {"]"}, "a[redacted]b"},  // a secret inside the replacement is not met again
      {"xxxx", {"xx"}, "[redacted][redacted]"},
      {"one two", {"one", "two"}, "[redacted] [redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_secrets(c.text, c.secrets), c.expected) << c.text;
}

TEST(RecentProblems, KeepTheLastWarningsAndErrorsRedactedWhetherOrNotLoggingIsOn) {
  log::reset();
  log::clear_recent_problems();
  log::info(log::target::shell, "an info line is not kept");
  for (int i = 0; i < 25; ++i) {
    if (i % 2 == 0) {
      log::warn(log::target::daemon_manager, "warning {} token={}", i, "sekret");
    } else {
      log::error(log::target::config, "error {}", i);
    }
  }
  const auto lines = log::recent_problems();
  ASSERT_EQ(lines.size(), log::kRecentProblemLimit);
  // Oldest first: 5 .. 24.
  EXPECT_NE(lines.front().find(" ERROR app_lib::config: error 5"), std::string::npos) << lines.front();
  EXPECT_NE(lines.back().find(" WARN app_lib::daemon_manager: warning 24 token=[redacted]"), std::string::npos)
      << lines.back();
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("sekret"), std::string::npos) << line;
    EXPECT_EQ(line.find("info line"), std::string::npos) << line;
  }
  log::clear_recent_problems();
}

}  // namespace
}  // namespace tessaline
