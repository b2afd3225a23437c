// The writing rules of desktop.yaml: the exact layout, the quoting choice, and that every
// config reads back unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/desktop_config.h"
#include "config_testing.h"

namespace tessaline::config {
namespace {

// All four keys are written in a fixed order, with the window's fields indented by two spaces; y
// and height hold the range ends the reader accepts and are written as full decimal numbers.
TEST(WriteDesktopYaml, LayoutWithWindow) {
  // An absent api_origin is still written, as the plain word null, which the reader turns back
  // into absent.
  const DesktopConfig config{"https://app.tessaline.dev", std::nullopt, "wss://ws.test/api/daemon/stream",
                             WindowGeometry{-40, -2147483648, 1600, 4294967295u}};
  const auto text = write_desktop_yaml(config);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "dashboard_origin: https://app.tessaline.dev\n"
            "api_origin: null\n"
            "agentd_ws: wss://ws.test/api/daemon/stream\n"
            "window:\n"
            "  x: -40\n"
            "  y: -2147483648\n"
            "  width: 1600\n"
            "  height: 4294967295\n");
}

// Without a window the key stays and is set to null, so both layouts shown here write the same
// four keys.
TEST(WriteDesktopYaml, LayoutWithoutWindow) {
  const DesktopConfig config{"https://app-eu.tessaline.dev", "https://api.test", std::nullopt, std::nullopt};
  const auto text = write_desktop_yaml(config);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "dashboard_origin: https://app-eu.tessaline.dev\n"
            "api_origin: https://api.test\n"
            "agentd_ws: null\n"
            "window: null\n");
}

// How a text is written: plain when it reads back as itself, quoted otherwise.
TEST(WriteDesktopYaml, PlainOnlyWhenItReadsBackUnchanged) {
  // Each pair is a value and how it appears after agentd_ws: a text that a plain scalar would read
  // differently, such as an empty one, a null spelling, edge spaces, an indicator or a comment
  // sign, gets double quotes, and control or special characters inside the quotes become escapes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://localhost:8443/", "https://localhost:8443/"},
      {"8080", "8080"},
      {"true", "true"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a b", "a b"},
      {"", "\"\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"NULL", "\"NULL\""},
      {" a ", "\" a \""},
      {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},
      {"#x", "\"#x\""},
      {"- x", "\"- x\""},
      {"'q'", "\"'q'\""},
      {"\"", "\"\\\"\""},
      {"back\\slash", "back\\slash"},  // plain keeps a backslash as it is
      {"\\\" a", "\\\" a"},  // so does a quote that does not open the scalar
      {"line\nbreak", "\"line\\nbreak\""},
      {"cr\r", "\"cr\\r\""},
      {"\t", "\"\\t\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"\x01\x7F", "\"\\x01\\x7F\""},
      {"\xC2\x85", "\"\\N\""},
      {"\xC2\x9F", "\"\\x9F\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\L\\P\""},
      {"\xEF\xBB\xBF", "\"\\uFEFF\""},
      {"\xEF\xBF\xBE\xEF\xBF\xBF", "\"\\uFFFE\\uFFFF\""},
      {" caf\xC3\xA9", "\" caf\xC3\xA9\""},  // quoted, the printable non-ASCII text kept raw
  };
  // Only agentd_ws varies and the other fields are fixed, so the expected text is the whole file
  // around one value.
  for (const auto& [value, written] : cases) {
    SCOPED_TRACE("agentd_ws: " + shown(value));
    const auto text = write_desktop_yaml(DesktopConfig{"o", std::nullopt, value, std::nullopt});
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "dashboard_origin: o\napi_origin: null\nagentd_ws: " + written + "\nwindow: null\n");
  }
}

// Round trip: each text goes into all three text fields at once and must parse back equal, so the
// quoting has to work whichever key it follows.
TEST(WriteDesktopYaml, EveryTextReadsBackInEveryField) {
  std::vector<std::string> texts = {
      "", " ", "  ", " a ", "a ", " a", "a  b", "null", "Null", "NULL", "~", "true", "false", "yes", "no", "on",
      "8080", "-1", "0x10", "0o7", "1e3", ".inf", "-.inf", ".nan", "-", "--", "- x", "-x", "?", "? x", "?x",
      ":", ": x", ":x", "a:", "a: b", "a:b", "a :b", "a #b", "a#b", "#", "#x", "'", "'q'", "''", "\"", "\"q\"",
      "\\", "\\n", "\\\"", "[", "[a]", "]", "{", "{a: b}", "}", ",", "a, b", "&", "&a", "&a x", "*", "*a", "!",
      "!tag", "!!str x", "!!null", "|", "|-", ">", ">+", "%", "%YAML 1.2", "@x", "`x`", "---", "--- x", "...",
      "... x", "=", "<<", "a\nb", "a\n", "\n", "\na", "a\n\nb", "a\n  b", "\r", "\r\n", "a\rb", "tab\there",
      "\ttab", "tab\t", "\t", "\x01", "\x1B[31m", "\x7F", std::string("\0", 1), std::string("a\0b", 3),
      "caf\xC3\xA9", "\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\x80", "\xC2\x85", "a\xC2\x85" "b", "\xE2\x80\xA8",
      "x\xE2\x80\xA9y", "\xEF\xBB\xBF", "\xEF\xBB\xBFx", "\xEF\xBF\xBE", "\xEF\xBF\xBF", "\xF0\x9F\x98\x80",
      "\xE3\x80\x80", "\xF4\x8F\xBF\xBF", "https://localhost:8443/", "http://[::1]:8080", "https://a.test/?q=1#f",
      "wss://x/api/daemon/stream", "C:\\path", "a'b", "a\"b", "'a", "a'", "\"a", "a\"",
  };
  // A long text and a run of 5,000 line breaks check that length and many repeated escapes still
  // produce a file the reader accepts.
  texts.push_back(std::string(10'000, 'x'));
  texts.push_back(std::string(5'000, '\n'));
  for (const auto& text : texts) {
    SCOPED_TRACE("text: " + shown(text));
    // The window holds the reader's range ends and a zero width, so integer writing is checked
    // alongside the text.
    const DesktopConfig config{text, text, text, WindowGeometry{-1, 2147483647, 0, 4294967295u}};
    const auto written = write_desktop_yaml(config);
    ASSERT_TRUE(written) << written.error();
    // The default differs from the written origin, so an equal result shows that dashboard_origin
    // came from the file and not from the default.
    EXPECT_EQ(parse_desktop_yaml(*written, "https://another-default.test"), config) << "written: " << shown(*written);
  }
}

// Each text field is checked on its own, and the error names the field that holds the bad bytes.
TEST(WriteDesktopYaml, TextThatIsNotUtf8IsRefused) {
  const DesktopConfig bad_origin{"https://\xFF", std::nullopt, std::nullopt, std::nullopt};
  const DesktopConfig bad_api{"o", "\xED\xA0\x80", std::nullopt, std::nullopt};
  const DesktopConfig bad_ws{"o", std::nullopt, "caf\xC3", std::nullopt};
  EXPECT_EQ(write_desktop_yaml(bad_origin).error(), "dashboard_origin is not valid UTF-8");
  EXPECT_EQ(write_desktop_yaml(bad_api).error(), "api_origin is not valid UTF-8");
  EXPECT_EQ(write_desktop_yaml(bad_ws).error(), "agentd_ws is not valid UTF-8");
}

// An origin of exactly kMaxFileBytes characters already exceeds the limit once its key and the
// other lines are added, so writing is refused rather than producing a file the reader would
// reject as one byte over.
TEST(WriteDesktopYaml, SettingsBeyondTheFileLimitAreRefused) {
  const DesktopConfig huge{std::string(kMaxFileBytes, 'x'), std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(write_desktop_yaml(huge).error(), "the settings exceed 1048576 bytes");
}

}  // namespace
}  // namespace tessaline::config
