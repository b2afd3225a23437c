/*
 * Checks parse_target against a table of target strings for the caller uid 501: accepted domain
 * and service targets, targets of another user, and malformed ones. Each case states whether
 * parsing succeeds and then either the expected label or the expected error kind. On any mismatch
 * the loop prints the case text and the parser's error text.
 */
#include "target.h"

#include <gtest/gtest.h>

namespace tessaline::launchctl {
namespace {

TEST(Target, ParsesOwnDomainAndServiceAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    const char* label;  // expected label when ok (nullptr: a domain target)
    // Left value-initialized, and never compared, for the accepted cases.
    TargetError::Kind kind;
  };
  // The accepted cases expect this uid back as its decimal text "501".
  constexpr uid_t kUid = 501;
  const Case cases[] = {
      {"gui/501", true, nullptr, {}},
      {"gui/501/com.tessaline.agentd", true, "com.tessaline.agentd", {}},
      {"gui/502/com.tessaline.agentd", false, nullptr, TargetError::Kind::other_user},
      {"gui/0", false, nullptr, TargetError::Kind::other_user},
      {"gui/0501/x", false, nullptr, TargetError::Kind::other_user},  // same number, not the same text
      {"user/501/x", false, nullptr, TargetError::Kind::malformed},
      {"gui/", false, nullptr, TargetError::Kind::malformed},
      {"gui//x", false, nullptr, TargetError::Kind::malformed},
      {"gui/5a1/x", false, nullptr, TargetError::Kind::malformed},
      {"gui/501/", false, nullptr, TargetError::Kind::malformed},
      {"gui/501/a/b", false, nullptr, TargetError::Kind::malformed},
      {"gui/501/..", false, nullptr, TargetError::Kind::malformed},
      {"GUI/501/x", false, nullptr, TargetError::Kind::malformed},
  };
  for (const Case& c : cases) {
    auto target = parse_target(c.text, kUid);
    // ASSERT ends the whole test at the first case whose success differs, so the checks below
    // never read a value or error that is absent.
    ASSERT_EQ(target.has_value(), c.ok) << c.text << (target ? "" : ": " + target.error().text);
    if (c.ok) {
      EXPECT_EQ(target->uid, "501") << c.text;
      EXPECT_EQ(target->label.has_value(), c.label != nullptr) << c.text;
      if (c.label != nullptr) {
        EXPECT_EQ(*target->label, c.label) << c.text;
      }
    } else {
      EXPECT_EQ(target.error().kind, c.kind) << c.text << ": " << target.error().text;
    }
  }
}

}  // namespace
}  // namespace tessaline::launchctl
