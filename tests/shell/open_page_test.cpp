/*
 * Tests open_page against the mock app. Each time, the main window gets show and then set_focus.
 * Exactly one open-page event carrying the name is emitted, but only for an accepted name, and a
 * rejected non-empty name logs a "does not exist" line.
 */
#include "shell/open_page.h"

#include <gtest/gtest.h>

#include "platform/mock/mock_app.h"
#include "support/log.h"

namespace tessaline {
namespace {

using platform::mock::MockApp;
using platform::mock::MockWindow;

TEST(OpenPage, BringsTheWindowForwardAndAsksTheDashboardOnlyForAKnownPage) {
  struct Case {
    std::string page;
    bool event;
    bool logged;
  };
  // Each case gives the page name, whether the event is expected and whether a log line is
  // expected. The empty name is dropped silently, while a wrongly cased or path-like name is
  // logged.
  const Case cases[] = {{"agent", true, false}, {"about", true, false}, {"", false, false},
                        {"Agent", false, true}, {"../settings", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("page '" + c.page + "'");
    log::Capture capture;
    const auto app = std::make_shared<MockApp>();
    const auto window = std::make_shared<MockWindow>("main");
    app->add_window(window);
    (void)window->hide();
    // The hide call is cleared so the check below sees only what open_page did to the window.
    window->clear_calls();

    open_page(app, c.page);

    EXPECT_EQ(window->calls(), (std::vector<std::string>{"show", "set_focus"}));
    const auto emitted = app->emitted();
    if (c.event) {
      ASSERT_EQ(emitted.size(), 1u);
      EXPECT_EQ(emitted[0].event, kOpenPageEvent);
      EXPECT_EQ(emitted[0].payload, (Json{{"page", c.page}}));
    } else {
      EXPECT_TRUE(emitted.empty());
    }
    bool logged = false;
    for (const auto& line : capture.lines()) logged = logged || line.find("does not exist") != std::string::npos;
    EXPECT_EQ(logged, c.logged);
  }
}

// With no window at all, the page name is still sent to the dashboard as the event payload.
TEST(OpenPage, WithoutAWindowTheDashboardIsStillAsked) {
  const auto app = std::make_shared<MockApp>();
  open_page(app, "updates");
  ASSERT_EQ(app->emitted().size(), 1u);
  EXPECT_EQ(app->emitted()[0].payload, (Json{{"page", "updates"}}));
}

}  // namespace
}  // namespace tessaline
