// Version texts of dashboard bundles and of the application: what parses, and the order.
#include "frontend_cache/version.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "frontend_cache_testing.h"

namespace tessaline::frontend_cache {
namespace {

std::string shown_version(const std::optional<WebVersion>& v) {
  if (!v) return "nothing";
  return std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch);
}

TEST(WebVersionParse, AcceptsTheCoreWithTrimmedSpaceVsAndSuffixes) {
  struct Case {
    std::string text;
    WebVersion expected;
  };
  const Case cases[] = {
      {"1.2.3", {1, 2, 3}},
      {" \t1.2.3\r\n", {1, 2, 3}},
      // Unicode white space, not only ASCII: no-break space, NEL, ideographic space, U+2029.
      {"\u00A0\u00851.2.3\u3000\u2029", {1, 2, 3}},
      {"v1.2.3", {1, 2, 3}},
      {"vv1.2.3", {1, 2, 3}},
      {"  v1.2.3  ", {1, 2, 3}},
      {"01.002.0003", {1, 2, 3}},
      {"0.0.0", {0, 0, 0}},
      {"4294967295.4294967295.4294967295", {4294967295u, 4294967295u, 4294967295u}},
      {"0000000000004294967295.0.0", {4294967295u, 0, 0}},
      {"0.126.5-web.12", {0, 126, 5}},
      {"0.126.5-web.0123456789ab", {0, 126, 5}},
      {"1.2.3-web.7+abc", {1, 2, 3}},
      // The text from "+" on goes first, so this "-" is never seen as a pre-release.
      {"1.2.3+abc-def", {1, 2, 3}},
      {"1.2.3+abc.def.ghi", {1, 2, 3}},
      {"1.2.3-rc.1-x.y", {1, 2, 3}},
      {"1.2.3-", {1, 2, 3}},
      {"1.2.3+", {1, 2, 3}},
      {"1.2.3-v", {1, 2, 3}},
  };
  for (const auto& c : cases) {
    const auto parsed = WebVersion::parse(c.text);
    EXPECT_EQ(shown_version(parsed), shown_version(c.expected)) << "text " << shown(c.text);
  }
}

TEST(WebVersionParse, RefusesEverythingButThreeDigitRuns) {
  const std::string refused[] = {
      "",
      " ",
      "v",
      "V1.2.3",       // only a lower-case v is dropped
      "v 1.2.3",      // white space after the v stays
      "1.2",
      "1.2.3.4",
      "1..3",
      ".1.2.3",
      "1.2.3.",
      "1.2.x",
      "-1.2.3",       // all of it is pre-release: the core is empty
      "+1.2.3",
      "1.2.+3",
      "4294967296.0.0",
      "0.0.4294967296",
      "99999999999999999999.0.0",
      "1.2. 3",
      "1 .2.3",
      "1.2.3 4",
      "1.2.3\x80",         // not UTF-8: no trim stops there, and it is no digit
      "\xEF\xBC\x91.2.3",  // full-width digit one
      "1.2.3\u200B",       // zero width space is no White_Space
      "\uFEFF1.2.3",       // nor is a byte-order mark
      "1.2.0x3",
      "1,2,3",
      "-web.1",
  };
  for (const auto& text : refused) {
    EXPECT_EQ(shown_version(WebVersion::parse(text)), "nothing") << "text " << shown(text);
  }
}

TEST(WebVersionOrder, ComparesTheThreeNumbersOnly) {
  struct Case {
    std::string lower_or_equal;
    std::string other;
    bool equal;
  };
  const Case cases[] = {
      {"1.2.3-web.1", "1.2.3-web.9", true},
      {"1.2.3", "1.2.3-web.9", true},
      {"01.2.3", "1.2.3+build", true},
      {"1.9.9", "1.10.0", false},
      {"1.2.9", "1.2.10", false},
      {"1.99.99", "2.0.0", false},
      {"0.0.4294967295", "0.1.0", false},
      // Unsigned all the way: the largest number must not turn negative.
      {"4294967294.4294967295.4294967295", "4294967295.0.0", false},
      {"0.126.5", "0.126.5-web.3", true},
      {"0.126.9-web.50", "0.127.0", false},
  };
  for (const auto& c : cases) {
    const auto a = WebVersion::parse(c.lower_or_equal);
    const auto b = WebVersion::parse(c.other);
    ASSERT_TRUE(a && b) << c.lower_or_equal << " / " << c.other;
    SCOPED_TRACE(c.lower_or_equal + " vs " + c.other);
    EXPECT_EQ(*a == *b, c.equal);
    EXPECT_EQ(*a < *b, !c.equal);
    EXPECT_EQ(*b >= *a, true);
    EXPECT_EQ(*b > *a, !c.equal);
  }
}

}  // namespace
}  // namespace tessaline::frontend_cache
