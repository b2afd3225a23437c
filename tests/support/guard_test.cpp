/*
 * Runs a described job through guarded, which turns a thrown std::exception into its what() text
 * and logs one error record as "<description> failed: <text>". Anything else thrown becomes
 * "unknown exception", and a job that returns gives success.
 */
#include "support/guard.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "support/log.h"

namespace tessaline {
namespace {

TEST(Guard, AnExceptionBecomesItsTextAndAnErrorRecord) {
  log::Capture capture;
  const auto thrown = guarded("loading the settings", [] { throw std::runtime_error("bad YAML"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "bad YAML");
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"ERROR app_lib: loading the settings failed: bad YAML"});

  const auto odd = guarded("a job", [] { throw 42; });
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "unknown exception");

  int ran = 0;
  EXPECT_TRUE(guarded("a job", [&] { ++ran; }));
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace tessaline
