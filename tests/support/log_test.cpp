#include "support/log.h"

#include <gtest/gtest.h>

namespace tessaline::log {
namespace {

// Counts how often it is formatted: a record that is off must cost no formatting.
struct Counted {
  int* formatted;
};

}  // namespace
}  // namespace tessaline::log

template <>
struct fmt::formatter<tessaline::log::Counted> : fmt::formatter<int> {
  auto format(tessaline::log::Counted c, fmt::format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<int>::format(7, ctx);
  }
};

namespace tessaline::log {
namespace {

TEST(Log, OffUntilConfigured) {
  reset();
  clear_recent_problems();
  int formatted = 0;
  EXPECT_FALSE(enabled(Level::error, target::shell));
  // Below warn, a record costs nothing while logging is off.
  info(target::shell, "{}", Counted{&formatted});
  debug(target::shell, "{}", Counted{&formatted});
  trace(target::shell, "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  // An error is formatted once all the same, for the recent problems alone.
  error(target::shell, "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(recent_problems().size(), 1u);

  Capture capture;  // a sink at trace: the same call now formats and writes once
  error(target::shell, "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 2);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"ERROR app_lib: 7"});
  clear_recent_problems();
}

TEST(Log, DirectivesChooseLevelPerTarget) {
  Capture capture("error,app_lib::frontend_cache=debug");
  warn(target::shell, "shell warning");
  error(target::shell, "shell error");
  debug(target::frontend_cache, "cache {}", 1);
  trace(target::frontend_cache, "cache trace");
  info(target::config, "config info");
  debug("app_lib::frontend_cache::deeper", "nested");
  debug("app_lib::frontend_cachex", "not a child");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "ERROR app_lib: shell error",
                                 "DEBUG app_lib::frontend_cache: cache 1",
                                 "DEBUG app_lib::frontend_cache::deeper: nested",
                             }));
}

TEST(Log, MalformedDirectivesChangeNothing) {
  Capture capture("warn");
  const std::string bad[] = {"loud", "app_lib=", "=warn", "warn,app_lib=verbose"};
  for (const auto& text : bad) {
    EXPECT_FALSE(configure(text, nullptr)) << text;
  }
  warn(target::shell, "still captured");
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"WARN app_lib: still captured"});
}

TEST(Log, CaptureEndsWithLoggingOff) {
  { Capture capture; }
  EXPECT_FALSE(enabled(Level::error, target::shell));
}

}  // namespace
}  // namespace tessaline::log
