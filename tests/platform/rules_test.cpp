// The rules the backends share, checked on the mock backend through the same code the GTK
// backend calls.
#include <gtest/gtest.h>

#include <limits>

#include "platform/dialogs.h"
#include "platform/launch.h"
#include "platform/mock/mock_app.h"
#include "platform/navigation.h"

namespace tessaline::platform {
namespace {

const TrustedOrigins kTrusted({"tessaline-app://localhost", "http://localhost:3100"});

// For a top-level load, a trusted origin is allowed. Any other URL whose scheme the system opens
// goes to the system. Everything else is refused: look-alike hosts, other ports on the custom
// scheme, file, data, javascript, about and unparsable text.
TEST(Navigation, TopLevelStaysOnTrustedOriginsAndHandsTheWebToTheSystem) {
  using V = NavigationVerdict;
  struct Case {
    const char* uri;
    NavigationKind kind;
    V verdict;
  };
  // A new_window request opens only system schemes externally. The same dashboard URL without a
  // link or gesture is refused.
  const Case cases[] = {
      {"tessaline-app://localhost/settings", NavigationKind::top_level, V::allow},
      {"TESSALINE-APP://LOCALHOST/", NavigationKind::top_level, V::allow},
      {"http://localhost:3100/x", NavigationKind::top_level, V::allow},
      {"http://localhost:3101/x", NavigationKind::top_level, V::open_externally},
      {"https://example.com/", NavigationKind::top_level, V::open_externally},
      {"mailto:someone@example.com", NavigationKind::top_level, V::open_externally},
      {"tel:+15555550100", NavigationKind::top_level, V::open_externally},
      {"tessaline-app://localhost.evil/", NavigationKind::top_level, V::refuse},
      {"tessaline-app://localhost:8080/", NavigationKind::top_level, V::refuse},
      {"tessaline-app://localhost@evil/", NavigationKind::top_level, V::refuse},
      {"file:///etc/passwd", NavigationKind::top_level, V::refuse},
      {"data:text/html,hi", NavigationKind::top_level, V::refuse},
      {"javascript:alert(1)", NavigationKind::top_level, V::refuse},
      {"about:blank", NavigationKind::top_level, V::refuse},
      {"not a url", NavigationKind::top_level, V::refuse},
      {"https://example.com/", NavigationKind::new_window, V::open_externally},
      {"tessaline-app://localhost/", NavigationKind::new_window, V::refuse},
      {"file:///etc/passwd", NavigationKind::new_window, V::refuse},
      {"data:text/html,hi", NavigationKind::any_frame, V::allow},
      {"https://example.com/", NavigationKind::any_frame, V::allow},
      {"file:///etc/passwd", NavigationKind::any_frame, V::refuse},
      {"mailto:someone@example.com", NavigationKind::any_frame, V::refuse},
  };
  // Any-frame loads follow different rules: data: and foreign web pages are allowed inside frames,
  // while file: is refused everywhere and mailto is refused unless clicked.
  for (const auto& c : cases) {
    EXPECT_EQ(decide_navigation(kTrusted, c.uri, c.kind), c.verdict) << c.uri << " kind " << static_cast<int>(c.kind);
  }
  // A clicked mail or phone link opens its handler; the same target loaded by a script does not.
  EXPECT_EQ(decide_navigation(kTrusted, "mailto:someone@example.com", NavigationKind::any_frame, true),
            V::open_externally);
  EXPECT_EQ(decide_navigation(kTrusted, "tel:+15555550100", NavigationKind::any_frame, true), V::open_externally);
}

// Extends the frame and new-window rules with whether the request came from a user gesture,
// whether it targets a link, and whether Control or Shift was held.
TEST(Navigation, LinksAskedElsewhereOpenInTheSystemAndTheDashboardStaysInItsWindow) {
  using V = NavigationVerdict;
  constexpr auto frame = NavigationKind::any_frame;
  constexpr auto blank = NavigationKind::new_window;
  struct Case {
    const char* uri;
    NavigationKind kind;
    bool gesture;
    bool link;
    bool control_or_shift;
    V verdict;
  };
  // A new_window dashboard link that counts as a clicked link loads in the existing window.
  // Without the link flag, or for a host that only looks like a trusted one, it is refused.
  const Case cases[] = {
      // Control- or Shift-click on a link to the web, mail or phone: the system's handler.
      {"https://example.com/a", frame, true, true, true, V::open_externally},
      {"http://example.com/a", frame, true, true, true, V::open_externally},
      {"HTTPS://EXAMPLE.COM/", frame, true, true, true, V::open_externally},
      {"mailto:someone@example.com", frame, true, true, true, V::open_externally},
      {"tel:+15555550100", frame, true, true, true, V::open_externally},
      {"http://localhost:3101/x", frame, true, true, true, V::open_externally},
      // A plain click on a link to a web page of another origin goes to the system too,
      // before the site is asked (its answer could be an error or a redirect).
      {"https://example.com/a", frame, true, true, false, V::open_externally},
      {"http://127.0.0.1:9/unreachable", frame, true, true, false, V::open_externally},
      {"http://localhost:3101/x", frame, true, true, false, V::open_externally},
      // The same link dispatched by a script, or not a link at all (a form submitted with
      // Control held) is followed; the top-level rule judges it later.
      {"https://example.com/a", frame, false, true, true, V::allow},
      {"https://example.com/a", frame, false, true, false, V::allow},
      {"https://example.com/a", frame, true, false, true, V::allow},
      {"https://example.com/a", frame, true, false, false, V::allow},
      // A plain click on a dashboard link, or on a mail link, is the rule of its own scheme.
      {"tessaline-app://localhost/agent", frame, true, true, false, V::allow},
      {"mailto:someone@example.com", frame, true, true, false, V::open_externally},
      {"ftp://example.com/file", frame, true, true, false, V::allow},
      // The dashboard's own pages, and schemes the system does not take, are not intercepted.
      {"tessaline-app://localhost/agent", frame, true, true, true, V::allow},
      {"http://localhost:3100/agent", frame, true, true, true, V::allow},
      {"ftp://example.com/file", frame, true, true, true, V::allow},
      {"file:///etc/passwd", frame, true, true, true, V::refuse},
      // target="_blank": the web, mail and phone open in the system; the dashboard's own
      // links load in its window; a script's window.open of a dashboard page gets nothing.
      {"https://example.com/a", blank, true, true, false, V::open_externally},
      {"https://example.com/a", blank, true, true, true, V::open_externally},
      {"mailto:someone@example.com", blank, true, true, false, V::open_externally},
      {"tessaline-app://localhost/settings", blank, true, true, false, V::load_in_window},
      {"tessaline-app://localhost/settings", blank, true, true, true, V::load_in_window},
      {"http://localhost:3100/settings", blank, true, true, false, V::load_in_window},
      {"tessaline-app://localhost/settings", blank, true, false, false, V::refuse},
      {"tessaline-app://localhost.evil/", blank, true, true, false, V::refuse},
      {"tessaline-app://other/", blank, true, true, false, V::refuse},
      {"data:text/html,hi", blank, true, true, false, V::refuse},
      {"file:///etc/passwd", blank, true, true, false, V::refuse},
      {"javascript:alert(1)", blank, true, true, false, V::refuse},
  };
  for (const auto& c : cases) {
    // Fields in the order uri, kind, gesture, link, control_or_shift; the redirect flag keeps its
    // default.
    const NavigationRequest request{c.uri, c.kind, c.gesture, c.link, c.control_or_shift};
    // The message spells out every flag, because many cases differ in only one of them.
    EXPECT_EQ(decide_navigation(kTrusted, request), c.verdict)
        << c.uri << (c.kind == blank ? " _blank" : " frame") << " gesture " << c.gesture << " link " << c.link
        << " control/shift " << c.control_or_shift;
  }
}

// A redirect may land only on http, https or a trusted origin. Mail links, data, file, unknown
// custom schemes and look-alike hosts are refused.
TEST(Navigation, RedirectsLeadOnlyToTheWebOrToTheDashboard) {
  using V = NavigationVerdict;
  struct Case {
    const char* uri;
    V verdict;
  };
  const Case cases[] = {
      {"http://example.com/next", V::allow},
      {"https://example.com/next", V::allow},
      {"tessaline-app://localhost/", V::allow},
      {"about:blank", V::refuse},
      {"data:text/html,hi", V::refuse},
      {"ftp://example.com/file", V::refuse},
      {"file:///etc/hostname", V::refuse},
      {"javascript:alert(1)", V::refuse},
      {"tessaline-unknown://x/", V::refuse},
      {"mailto:someone@example.com", V::refuse},
      {"tessaline-app://localhost.evil/", V::refuse},
      {"not a url", V::refuse},
  };
  for (const auto& c : cases) {
    // Redirects are checked as any-frame requests with the redirect flag set afterwards.
    NavigationRequest request{.uri = c.uri, .kind = NavigationKind::any_frame};
    request.redirect = true;
    EXPECT_EQ(decide_navigation(kTrusted, request), c.verdict) << c.uri;
  }
}

// The scheme must match one of http, https, mailto or tel exactly, ignoring case. A longer scheme
// such as httpx and the empty scheme are not opened.
TEST(Navigation, SchemesTheSystemOpens) {
  const std::pair<const char*, bool> cases[] = {
      {"http", true},  {"https", true},  {"HTTPS", true},      {"mailto", true}, {"tel", true},
      {"file", false}, {"ftp", false},   {"tessaline", false}, {"httpx", false}, {"", false},
  };
  for (const auto& [scheme, opened] : cases) EXPECT_EQ(opened_by_the_system(scheme), opened) << scheme;
}

// extension_pattern turns each letter into a bracket of its lower and upper case and leaves digits
// and symbols alone. For example, png becomes *.[pP][nN][gG], and the bare "*" stays a match-all.
TEST(FileFilters, ExtensionsMatchWithoutCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"png", "*.[pP][nN][gG]"}, {"JPG", "*.[jJ][pP][gG]"},       {"tar.gz", "*.[tT][aA][rR].[gG][zZ]"},
      {"mp3", "*.[mM][pP]3"},    {"c++", "*.[cC]++"},             {"*", "*"},
  };
  for (const auto& [extension, pattern] : cases) EXPECT_EQ(extension_pattern(extension), pattern) << extension;
}

// Both the page asking and the download URL must be trusted. A blob URL counts when the origin
// inside it is trusted, while a trusted file asked for by a foreign page is refused.
TEST(Navigation, DownloadsOnlyFromTrustedPagesOfTrustedOrigins) {
  EXPECT_TRUE(download_allowed(kTrusted, "tessaline-app://localhost/", "tessaline-app://localhost/report.csv"));
  EXPECT_TRUE(download_allowed(kTrusted, "tessaline-app://localhost/", "blob:tessaline-app://localhost/5e2a"));
  EXPECT_FALSE(download_allowed(kTrusted, "tessaline-app://localhost/", "http://127.0.0.1:9/attachment"));
  EXPECT_FALSE(download_allowed(kTrusted, "tessaline-app://localhost/", "data:text/plain,x"));
  EXPECT_FALSE(download_allowed(kTrusted, "https://example.com/", "tessaline-app://localhost/report.csv"));
}

// The window checks, written once in Window; the mock records what reached the backend.
TEST(WindowRules, InputIsCheckedBeforeTheBackendSeesIt) {
  // The Window base class checks every argument before calling the backend, and MockWindow records
  // only the calls that pass.
  mock::MockWindow window("main");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    Result<void> result;
    // Checked by its first character, so an empty string means the call must succeed.
    const char* error;  // empty: reaches the backend
  };
  // Each call is made while the table is built, in order, so the recorded backend calls appear in
  // this order too.
  const Case cases[] = {
      {"physical 0x0", window.set_size(PhysicalSize{0, 0}), "a window size must be positive"},
      {"physical 0x600", window.set_size(PhysicalSize{0, 600}), "a window size must be positive"},
      {"logical -1x600", window.set_size(LogicalSize{-1, 600}), "a window size must be positive"},
      {"logical NaN", window.set_size(LogicalSize{nan, 600}), "a window size must be positive"},
      {"logical inf", window.set_size(LogicalSize{800, inf}), "a window size must be positive"},
      {"min 0x0", window.set_min_size(LogicalSize{0, 0}), "a minimum window size must be positive"},
      {"devtools", window.toggle_devtools(), "developer tools are not available in this build"},
      {"empty url", window.navigate(""), "cannot navigate to an empty URL"},
      {"garbage url", window.navigate("not a url"), "cannot navigate to 'not a url': not a URL"},
      {"other origin", window.navigate("https://example.com/"),
       "cannot navigate to 'https://example.com/': the window shows only the dashboard"},
      {"look-alike", window.navigate("tessaline-app://localhost:8080/"),
       "cannot navigate to 'tessaline-app://localhost:8080/': the window shows only the dashboard"},
      {"physical 960x600", window.set_size(PhysicalSize{960, 600}), ""},
      {"logical 460x640", window.set_size(LogicalSize{460, 640}), ""},
      {"no minimum", window.set_min_size(std::nullopt), ""},
      {"dashboard", window.navigate("tessaline-app://localhost/"), ""},
  };
  for (const auto& c : cases) {
    if (*c.error == '\0') {
      EXPECT_TRUE(c.result) << c.what << ": " << c.result.error();
    } else {
      ASSERT_FALSE(c.result) << c.what;
      EXPECT_EQ(c.result.error(), c.error) << c.what;
    }
  }
  // Only the four passing calls reach the backend: logical sizes are recorded with a pt suffix,
  // physical ones without.
  EXPECT_EQ(window.calls(), (std::vector<std::string>{"set_size 960x600", "set_size 460x640pt", "set_min_size none",
                                                       "navigate tessaline-app://localhost/"}));

  // Developer tools are refused by default and accepted once the second WindowRules field is true.
  mock::MockWindow developer("main", WindowRules{TrustedOrigins({"tessaline-app://localhost"}), true});
  EXPECT_TRUE(developer.toggle_devtools());
  EXPECT_EQ(developer.calls(), std::vector<std::string>{"toggle_devtools"});
}

// WEBKIT_INSPECTOR_SERVER must be set and non-empty to count as started by WebDriver.
// TESSALINE_STANDALONE set to 1 or 0 forces the answer. Any other value, such as yes or no, falls
// back to whether WebDriver started the run.
TEST(Launch, StandaloneUnderWebDriverOrWhenAskedAndWhichWindowWebDriverDrives) {
  struct Case {
    std::map<std::string, std::string> env;
    bool webdriver;
    bool standalone;
  };
  const Case cases[] = {
      {{}, false, false},
      {{{"TESSALINE_STANDALONE", "1"}}, false, true},
      {{{"TESSALINE_STANDALONE", "yes"}}, false, false},
      {{{"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:4444"}}, true, true},
      {{{"WEBKIT_INSPECTOR_SERVER", ""}}, false, false},
      {{{"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:4444"}, {"TESSALINE_STANDALONE", "0"}}, true, false},
      {{{"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:4444"}, {"TESSALINE_STANDALONE", "no"}}, true, true},
  };
  for (const auto& c : cases) {
    // A lookup over the case's map that returns nullopt for an unset variable, so unset can be
    // told apart from set-but-empty.
    const EnvLookup env = [&c](std::string_view name) -> std::optional<std::string> {
      const auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(started_by_webdriver(env), c.webdriver) << c.env.size();
    EXPECT_EQ(runs_standalone(env), c.standalone) << c.env.size();
  }
  // automation_window returns the index of the named window, falls back to index 0 when the name
  // is absent, and returns nullopt only for an empty list.
  EXPECT_EQ(automation_window({"about", "main"}, "main"), std::optional<std::size_t>(1));
  EXPECT_EQ(automation_window({"about"}, "main"), std::optional<std::size_t>(0));
  EXPECT_EQ(automation_window({}, "main"), std::nullopt);
  // With false exactly one variable is to be cleared; with true none.
  EXPECT_EQ(inspector_variables_to_clear(false), std::vector<std::string>{"WEBKIT_INSPECTOR_HTTP_SERVER"});
  EXPECT_TRUE(inspector_variables_to_clear(true).empty());
}

// The payload is serialized once, and that encoded size is checked against kMaxEventPayloadBytes,
// whose value the error message gives as 1048576.
TEST(Emit, PayloadIsEncodedOnceAndBounded) {
  auto app = std::make_shared<mock::MockApp>();
  // The lone byte 0xff is not valid UTF-8; the expected dump below shows it stored as the
  // replacement character U+FFFD.
  ASSERT_TRUE(app->emit("progress", Json{{"n", 1}, {"text", "\xff"}}));
  const std::string big(kMaxEventPayloadBytes, 'x');  // with its quotes, two bytes over
  const auto refused = app->emit("big", Json(big));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the payload of event \"big\" is too large (1048578 bytes; at most 1048576)");
  // The refused event is not recorded, leaving only the first one.
  ASSERT_EQ(app->emitted().size(), 1u);
  EXPECT_EQ(app->emitted()[0].payload.dump(-1, ' ', true), R"({"n":1,"text":"\ufffd"})");
}

}  // namespace
}  // namespace tessaline::platform
