#include "support/log.h"

#include <gtest/gtest.h>

namespace tessaline::log {
namespace {

TEST(Log, OffUntilConfigured) {
  reset();
  EXPECT_FALSE(enabled(Level::error, target::shell));
  // Nothing reaches a sink that was never installed, and nothing is formatted on the way.
  warn(target::shell, "{}", 1);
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
