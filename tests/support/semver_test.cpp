#include "support/semver.h"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(SemVer, ParsesWholeVersionsAndWritesThemBack) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> prerelease;
    const char* build;
  };
  const Case cases[] = {
      {"0.126.5", 0, 126, 5, {}, ""},
      {"1.0.0-alpha", 1, 0, 0, {"alpha"}, ""},
      {"1.0.0-alpha.1", 1, 0, 0, {"alpha", "1"}, ""},
      {"1.0.0-0.3.7", 1, 0, 0, {"0", "3", "7"}, ""},
      {"1.0.0-x.7.z.92", 1, 0, 0, {"x", "7", "z", "92"}, ""},
      {"1.0.0-x-y-z.--", 1, 0, 0, {"x-y-z", "--"}, ""},
      {"1.0.0+20130313144700", 1, 0, 0, {}, "20130313144700"},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, {"beta"}, "exp.sha.5114f85"},
      {"1.0.0+21AF26D3----117B344092BD", 1, 0, 0, {}, "21AF26D3----117B344092BD"},
      {"1.0.0+001", 1, 0, 0, {}, "001"},  // leading zeros are fine in build metadata
      {"18446744073709551615.0.0", 18446744073709551615u, 0, 0, {}, ""},
  };
  for (const auto& c : cases) {
    const auto v = SemVer::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->prerelease, c.prerelease) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
    EXPECT_EQ(v->text(), c.text);
  }
}

TEST(SemVer, RefusesEverythingElse) {
  const char* cases[] = {
      "",         "1",         "1.2",        "1.2.3.4",        "1..3",           ".1.2",
      "1.2.",     "01.2.3",    "1.02.3",     "1.2.03",         "v1.2.3",         "V1.2.3",
      " 1.2.3",   "1.2.3 ",    "1.2.3\n",    "-1.2.3",         "+1.2.3",         "1.2.3-",
      "1.2.3+",   "1.2.3-+b",  "1.2.3-01",   "1.2.3-alpha.01", "1.2.3-a..b",     "1.2.3-a.",
      "1.2.3-.a", "1.2.3-a_b", "1.2.3+a..b", "1.2.3+a+b",      "1.2.3-\xc3\xa9", "18446744073709551616.0.0",
      "1.2.3a",   "1.2.x",     "1.2.-3",     "１.2.3",
  };
  for (const char* text : cases) EXPECT_FALSE(SemVer::parse(text)) << '"' << text << '"';
}

TEST(SemVer, PrecedenceFollowsTheOrderOfTheStandard) {
  // Each entry ranks strictly below every later one.
  const char* ordered[] = {
      "0.9.99",
      "1.0.0-1",
      "1.0.0-2",
      "1.0.0-10",
      "1.0.0-99999999999999999999999",
      "1.0.0-A",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.1",
      "1.1.0",
      "2.0.0",
      "10.0.0",
      "10.0.1-0",
      "18446744073709551615.0.0",
  };
  const std::size_t n = std::size(ordered);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const auto a = SemVer::parse(ordered[i]);
      const auto b = SemVer::parse(ordered[j]);
      ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[j];
      EXPECT_EQ(compare_precedence(*a, *b), i <=> j) << ordered[i] << " against " << ordered[j];
    }
  }
}

TEST(SemVer, BuildMetadataDoesNotCount) {
  const std::pair<const char*, const char*> equivalent[] = {
      {"1.0.0+a", "1.0.0+b"}, {"1.0.0", "1.0.0+build.7"}, {"1.0.0-rc.1+x", "1.0.0-rc.1"}};
  for (const auto& [a, b] : equivalent) {
    EXPECT_EQ(compare_precedence(*SemVer::parse(a), *SemVer::parse(b)), std::strong_ordering::equal) << a << " " << b;
  }
}

}  // namespace
}  // namespace tessaline
