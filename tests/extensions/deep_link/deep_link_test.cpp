// Which launch arguments are deep links, what the page can ask for and what it is told.
#include "extensions/deep_link/deep_link.h"

#include <gtest/gtest.h>

#include "extension_testing.h"

namespace tessaline::extensions {
namespace {

using testing::answer_text;
using Urls = std::vector<std::string>;

// Accepts an argument only when it starts with the scheme tessaline and a colon, compared without
// regard to case. A longer scheme, a path containing it, a leading dash or space, the bare word
// and the empty string are all refused.
TEST(IsDeepLink, OnlyTheApplicationsScheme) {
  const std::pair<const char*, bool> cases[] = {
      {"tessaline://open?item=1", true},
      {"tessaline:settings", true},
      {"TESSALINE://x", true},
      {"tessaline:", true},
      {"tessaline-app://localhost/", false},
      {"tessalinex://x", false},
      {"https://tessaline.dev/", false},
      {"tessaline", false},
      {"/home/u/tessaline://x", false},
      {"--tessaline://x", false},
      {" tessaline://x", false},
      {"", false},
  };
  for (const auto& [argument, expected] : cases) EXPECT_EQ(is_deep_link(argument), expected) << argument;
}

class DeepLinkTest : public ::testing::Test {
 protected:
  // Installs the commands on the caller's bridge with the shared links_, so tests drive launches
  // through links_ and query through the bridge.
  DeepLinkTest() { install_deep_link(caller_.bridge(), links_); }

  // Gives "ok null" while no links are held, otherwise the held list.
  std::string current() { return answer_text(caller_.answer("deep-link:get_current", Json::object())); }
  // Fails the test on any event other than deep-link-received, and collects the payloads in
  // emission order.
  std::vector<Json> events() const {
    std::vector<Json> out;
    for (const auto& e : caller_.app()->emitted()) {
      EXPECT_EQ(e.event, "deep-link-received");
      out.push_back(e.payload);
    }
    return out;
  }

  testing::ExtensionCaller caller_;
  std::shared_ptr<DeepLinks> links_ = std::make_shared<DeepLinks>();
};

TEST_F(DeepLinkTest, NothingBeforeALaunchBringsLinks) {
  EXPECT_EQ(current(), "ok null");
  // The last argument marks the first launch. A launch without a deep link, first or later,
  // neither sets current nor emits.
  links_->on_launch(caller_.app(), {}, true);
  links_->on_launch(caller_.app(), {"--verbose", "/home/u/file.txt"}, false);
  EXPECT_EQ(current(), "ok null");
  EXPECT_TRUE(events().empty());
}

// Only the deep links are kept, in argument order; the first launch emits nothing.
TEST_F(DeepLinkTest, TheFirstLaunchsLinksAreCurrentWithoutAnEvent) {
  links_->on_launch(caller_.app(), {"tessaline://open?item=1", "https://elsewhere.test/", "tessaline:x"}, true);
  EXPECT_EQ(current(), R"(ok ["tessaline://open?item=1","tessaline:x"])");
  EXPECT_TRUE(events().empty());
}

// A later launch emits its links as one event and replaces current. Launches without a deep link,
// such as the mailto one, leave both unchanged, and a link keeps its case as given.
TEST_F(DeepLinkTest, EachLaterLaunchWithLinksIsAnEventAndTheNewCurrent) {
  links_->on_launch(caller_.app(), {"tessaline://first"}, true);
  links_->on_launch(caller_.app(), {"tessaline://second", "tessaline://third"}, false);
  links_->on_launch(caller_.app(), {}, false);  // a plain relaunch: the window comes up, nothing else
  links_->on_launch(caller_.app(), {"mailto:x@example.com"}, false);
  EXPECT_EQ(current(), R"(ok ["tessaline://second","tessaline://third"])");
  links_->on_launch(caller_.app(), {"TESSALINE://fourth"}, false);
  EXPECT_EQ(current(), R"(ok ["TESSALINE://fourth"])");
  EXPECT_EQ(events(), (std::vector<Json>{Json(Urls{"tessaline://second", "tessaline://third"}),
                                         Json(Urls{"TESSALINE://fourth"})}));
}

// The third argument names the calling window; a window other than main is refused.
TEST_F(DeepLinkTest, GrantedToTheMainWindowOnly) {
  EXPECT_EQ(answer_text(caller_.answer("deep-link:get_current", Json::object(), "other")),
            "error command deep-link:get_current not allowed for window \"other\"");
}

}  // namespace
}  // namespace tessaline::extensions
