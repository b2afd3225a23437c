// The reading rules of desktop.yaml, as a table of files and what each must read as.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/desktop_config.h"
#include "config_testing.h"

namespace tessaline::config {
namespace {

constexpr const char* kDefault = "https://primary.test";

struct ReadCase {
  std::string text;
  std::optional<DesktopConfig> expected;  // nothing: the file is invalid
  std::string name = {};                  // for generated texts too long to show
};

DesktopConfig config(std::string origin = kDefault, std::optional<std::string> api = std::nullopt,
                     std::optional<std::string> ws = std::nullopt, std::optional<WindowGeometry> window = std::nullopt) {
  return DesktopConfig{std::move(origin), std::move(api), std::move(ws), window};
}
DesktopConfig with_window(WindowGeometry window) { return config(kDefault, std::nullopt, std::nullopt, window); }
DesktopConfig with_api(std::optional<std::string> api) { return config(kDefault, std::move(api)); }
const std::optional<DesktopConfig> kInvalid;

void expect_reads(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.empty() ? "file: " + shown(c.text) : c.name);
    EXPECT_EQ(parse_desktop_yaml(c.text, kDefault), c.expected);
  }
}

TEST(ReadDesktopYaml, FieldsAndDefaults) {
  expect_reads({
      {"{}\n", config()},
      {"dashboard_origin: https://a.test\n"
       "api_origin: https://api.test\n"
       "agentd_ws: wss://ws.test/x\n"
       "window:\n  x: -40\n  y: 20\n  width: 1600\n  height: 900\n",
       config("https://a.test", "https://api.test", "wss://ws.test/x", WindowGeometry{-40, 20, 1600, 900})},
      {"window:\n  width: 1600\n", with_window({0, 0, 1600, 860})},
      {"window: {}\n", with_window({0, 0, 1280, 860})},
      {"window_geometry:\n  width: 1600\n", with_window({0, 0, 1600, 860})},
      {"{dashboard_origin: https://a.test, window: {height: 10}}", config("https://a.test", {}, {}, {{0, 0, 1280, 10}})},
      {"---\n{}\n...\n", config()},
      {"%YAML 1.1\n---\n{}\n", config()},
      {"# settings\n{} # none\n# end\n", config()},
      {"\xEF\xBB\xBF{}\n", config()},  // a UTF-8 byte order mark is UTF-8
      {"dashboard_origin: https://a.test\r\napi_origin: x\r\n", config("https://a.test", "x")},
      {"api_origin:\thttps://api.test\n", with_api("https://api.test")},
      {"dashboard_origin: https://b\xC3\xBC" "cher.test\n", config("https://b\xC3\xBC" "cher.test")},
  });
}

// Editors that write a byte order mark put it before whatever the file starts with; a block
// mapping's keys must still line up after it.
TEST(ReadDesktopYaml, AByteOrderMarkAtTheStartIsRead) {
  const std::string bom = "\xEF\xBB\xBF";
  expect_reads({
      {bom + "dashboard_origin: https://a.test\napi_origin: x\n", config("https://a.test", "x")},
      {bom + "dashboard_origin: https://a.test\nwindow:\n  x: -40\n  width: 1600\n",
       config("https://a.test", {}, {}, WindowGeometry{-40, 0, 1600, 860})},
      {bom + "# written by an editor\napi_origin: x\nagentd_ws: y\n", config(kDefault, "x", "y")},
      {bom + "---\napi_origin: x\nagentd_ws: y\n", config(kDefault, "x", "y")},
      {bom + "%YAML 1.2\n---\napi_origin: x\nagentd_ws: y\n", config(kDefault, "x", "y")},
      {bom + "dashboard_origin: https://a.test\r\napi_origin: x\r\n", config("https://a.test", "x")},
      {bom, kInvalid},                             // still an empty file
      {bom + "window: {width: -1}\n", kInvalid},  // and still read by the same rules
      // Only the stream's start may hold one: a second mark, or one inside the text, is content.
      {bom + bom + "api_origin: x\nagentd_ws: y\n", kInvalid},
      {"api_origin: x\n" + bom + "agentd_ws: y\n", kInvalid},
  });
}

TEST(ReadDesktopYaml, UnknownKeysAreSkippedWhateverTheirValue) {
  expect_reads({
      {"theme: dark\n", config()},
      {"theme: dark\ntheme: light\napi_origin: x\n", with_api("x")},
      {"extra: &e {a: [1, {b: c}], d: e}\nmore: *e\n", config()},
      {"Window: {x: 1}\ndashboard-origin: x\nAPI_ORIGIN: y\n", config()},  // matched exactly
      {"window_size: {x: 1}\n", config()},
      {"<<: {api_origin: merged}\n", config()},  // no merge keys in YAML 1.2
      {"? [window]\n: 5\n", config()},           // a sequence key names no field
      {"? {api_origin: x}\n: y\n", config()},
      {"!!int window: 5\n", config()},  // a key tagged as no string names no field
      {"!!str window: {x: 3}\n", with_window({3, 0, 1280, 860})},
      {"\"window\": {x: 3}\n", with_window({3, 0, 1280, 860})},
      {"k: &k api_origin\n*k : via-alias\n", with_api("via-alias")},
      {"window: {x: 1, z: 5, z: 6, [x]: 7}\n", with_window({1, 0, 1280, 860})},
  });
}

TEST(ReadDesktopYaml, TextFieldsTakeAnyScalarsText) {
  expect_reads({
      {"dashboard_origin: 8080\n", config("8080")},
      {"dashboard_origin: null\n", config("null")},
      {"dashboard_origin: ~\n", config("~")},
      {"dashboard_origin:\n", config("")},
      {"dashboard_origin: true\n", config("true")},
      {"dashboard_origin: 1e3\n", config("1e3")},
      {"dashboard_origin: 'it''s'\n", config("it's")},
      {"dashboard_origin: \"tab\\tnl\\n\\u00e9\"\n", config("tab\tnl\n\xC3\xA9")},
      {"dashboard_origin: !!null ~\n", config("~")},
      {"dashboard_origin: !custom x\n", config("x")},
      {"api_origin: |\n  line one\n  line two\n", with_api("line one\nline two\n")},
      {"api_origin: >-\n  folded\n  text\n", with_api("folded text")},
      {"api_origin: a\n  continued\n", with_api("a continued")},
      {"base: &o https://o.test\ndashboard_origin: *o\n", config("https://o.test")},
      {"dashboard_origin: [a]\n", kInvalid},
      {"dashboard_origin: {a: b}\n", kInvalid},
      {"api_origin: [a]\n", kInvalid},
      {"agentd_ws: {}\n", kInvalid},
      {"seq: &s [a]\napi_origin: *s\n", kInvalid},
  });
}

TEST(ReadDesktopYaml, OptionalFieldsAbsentOnlyForAnUnquotedNull) {
  expect_reads({
      {"api_origin:\n", with_api(std::nullopt)},
      {"api_origin: null\n", with_api(std::nullopt)},
      {"api_origin: Null\n", with_api(std::nullopt)},
      {"api_origin: NULL\n", with_api(std::nullopt)},
      {"api_origin: ~\n", with_api(std::nullopt)},
      {"api_origin: !!null ''\n", with_api(std::nullopt)},
      {"api_origin: \"\"\n", with_api("")},
      {"api_origin: ''\n", with_api("")},
      {"api_origin: \"null\"\n", with_api("null")},
      {"api_origin: !!str null\n", with_api("null")},
      {"api_origin: nULL\n", with_api("nULL")},  // not one of the core schema's spellings
      {"api_origin: !!null x\n", kInvalid},      // a null that is none
      {"agentd_ws: ~\n", config()},
      {"agentd_ws: ''\n", config(kDefault, std::nullopt, "")},
      {"window:\n", config()},
      {"window: null\n", config()},
      {"window: ~\n", config()},
      {"window: \"\"\n", kInvalid},
      {"window: 5\n", kInvalid},
      {"window: [1, 2]\n", kInvalid},
      {"window: \"null\"\n", kInvalid},
  });
}

TEST(ReadDesktopYaml, WindowFieldsAreCoreSchemaIntegersInRange) {
  expect_reads({
      {"window: {x: 0x10, y: 0o17, width: +1600, height: 007}\n", with_window({16, 15, 1600, 7})},
      {"window: {x: 0xFf, y: -0}\n", with_window({255, 0, 1280, 860})},
      {"window: {x: !!int \"40\"}\n", with_window({40, 0, 1280, 860})},
      {"window: {x: 2147483647, y: -2147483648}\n", with_window({2147483647, -2147483648, 1280, 860})},
      {"window: {width: 4294967295, height: 0}\n", with_window({0, 0, 4294967295u, 0})},
      {"window: {width: -0}\n", with_window({0, 0, 0, 860})},
      {"window: {x: 2147483648}\n", kInvalid},
      {"window: {y: -2147483649}\n", kInvalid},
      {"window: {width: 4294967296}\n", kInvalid},
      {"window: {width: -1}\n", kInvalid},
      {"window: {height: 18446744073709551616}\n", kInvalid},
      {"window: {x: 99999999999999999999999}\n", kInvalid},
      {"window: {x: \"40\"}\n", kInvalid},
      {"window: {x: '40'}\n", kInvalid},
      {"window: {x: 40.0}\n", kInvalid},
      {"window: {x: 1e3}\n", kInvalid},
      {"window: {x: !!str 40}\n", kInvalid},
      {"window: {x: !custom 40}\n", kInvalid},
      {"window: {x: ~}\n", kInvalid},
      {"window: {x: }\n", kInvalid},
      {"window: {x: [1]}\n", kInvalid},
      {"window: {x: true}\n", kInvalid},
      {"window: {x: 0x}\n", kInvalid},
      {"window: {x: 0X10}\n", kInvalid},
      {"window: {x: -0x10}\n", kInvalid},
      {"window: {x: 0o8}\n", kInvalid},
      {"window: {x: 0b1}\n", kInvalid},
      {"window: {x: 1_000}\n", kInvalid},
      {"window: {x: +}\n", kInvalid},
      {"window: {x: 12a}\n", kInvalid},
  });
}

TEST(ReadDesktopYaml, AFieldGivenTwiceIsInvalid) {
  expect_reads({
      {"dashboard_origin: a\ndashboard_origin: b\n", kInvalid},
      {"dashboard_origin: a\n\"dashboard_origin\": a\n", kInvalid},
      {"api_origin:\napi_origin: x\n", kInvalid},
      {"agentd_ws: ~\nagentd_ws: ~\n", kInvalid},
      {"window: ~\nwindow: ~\n", kInvalid},
      {"window: {x: 1}\nwindow_geometry: {x: 1}\n", kInvalid},
      {"window_geometry: ~\nwindow_geometry: ~\n", kInvalid},
      {"window: {x: 1, x: 1}\n", kInvalid},
      {"window: {width: 1, y: 2, width: 1}\n", kInvalid},
  });
}

TEST(ReadDesktopYaml, AliasesToOrdinaryValuesRead) {
  expect_reads({
      {"defaults: &w {x: 5, width: 100}\nwindow: *w\n", with_window({5, 0, 100, 860})},
      {"n: &n 7\nwindow: {x: *n, y: *n}\n", with_window({7, 7, 1280, 860})},
      {"a: &a 1\na2: &a 2\nwindow: {x: *a}\n", with_window({2, 0, 1280, 860})},  // a later anchor wins
      {"dashboard_origin: *nowhere\n", kInvalid},
      {"theme: *nowhere\n", kInvalid},  // broken YAML is invalid even under a skipped key
      {"a: &a [*a]\n", kInvalid},       // an alias inside the node it names
      {"a: &a {k: *a}\n", kInvalid},
  });
}

TEST(ReadDesktopYaml, NotOneDocumentHoldingOneMappingIsInvalid) {
  expect_reads({
      {"", kInvalid},
      {"\n\n", kInvalid},
      {"# only a comment\n", kInvalid},
      {"---\n", kInvalid},
      {"---\n...\n", kInvalid},
      {"just text\n", kInvalid},
      {"8080\n", kInvalid},
      {"~\n", kInvalid},
      {"- dashboard_origin: a\n", kInvalid},
      {"[]\n", kInvalid},
      {"{}\n---\n{}\n", kInvalid},
      {"dashboard_origin: a\n---\n", kInvalid},
      {"{}\n...\n---\n{}\n", kInvalid},
      {"dashboard_origin: [unclosed\n", kInvalid},
      {"a: b: c\n", kInvalid},
      {"window:\n\tx: 1\n", kInvalid},  // a tab is no indentation
      {"dashboard_origin: 'unterminated\n", kInvalid},
      {"dashboard_origin: \"bad escape \\q\"\n", kInvalid},
      {"%YAML 2.0\n---\n{}\n", kInvalid},
  });
}

TEST(ReadDesktopYaml, TheBytesMustBeWellFormedUtf8) {
  using namespace std::string_literals;
  expect_reads({
      {"\xFF\xFE{\0}\0\n\0"s, kInvalid},                          // UTF-16LE byte order mark
      {"\xFE\xFF\0{\0}\0\n"s, kInvalid},                          // UTF-16BE byte order mark
      {"\xFF\xFE\0\0{\0\0\0}\0\0\0"s, kInvalid},                  // UTF-32LE
      {"{\0}\0\n\0"s, kInvalid},                                  // UTF-16LE without a mark
      {"dashboard_origin: caf\xC3\n", kInvalid},                  // truncated sequence
      {"dashboard_origin: \xC0\xAF\n", kInvalid},                 // overlong "/"
      {"dashboard_origin: \xED\xA0\x80\n", kInvalid},             // a surrogate
      {"dashboard_origin: \xF4\x90\x80\x80\n", kInvalid},         // past U+10FFFF
      {"dashboard_origin: \x80\n", kInvalid},                     // lone continuation byte
      {"# comment \xFF\n{}\n", kInvalid},                          // anywhere, comments too
      {"{}\n\xE2\x82", kInvalid},                                 // cut at the very end
      {"dashboard_origin: a\0b\n"s, kInvalid},                    // NUL: UTF-8, but not YAML
      {"dashboard_origin: \xC2\x80\n", kInvalid},                 // a C1 control, raw
      {"dashboard_origin: \"\\x80\"\n", config("\xC2\x80")},      // ... but escaped it reads
  });
}

// ---- Bounds: generated documents at and beyond each limit -----------------------------

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// "theme: " followed by flow sequences nested `levels` deep; the top mapping is depth 1.
std::string nested(std::size_t levels) { return "theme: " + repeat("[", levels) + repeat("]", levels) + "\n"; }

// "theme: [0, 0, ...]": 3 + items nodes (the mapping, the key, the sequence, its items).
std::string items(std::size_t count) { return "theme: [" + repeat("0,", count) + "]\n"; }

// Nine levels of nine aliases each: about 387 million nodes if expanded.
std::string alias_bomb(int levels) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < levels; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + repeat(prev + ", ", 8) + prev + "]\n";
  }
  return text + "dashboard_origin: https://a.test\n";
}

TEST(ReadDesktopYaml, BoundsStopHostileFilesAtTheirLimit) {
  static_assert(kMaxDepth == 64 && kMaxNodes == 100'000 && kMaxFileBytes == 1024 * 1024);
  // `a: &a [0 x 999]` weighs 1,000 nodes; each use of *a below counts the same again.
  const auto aliases = [](std::size_t uses) {
    return "a: &a [" + repeat("0,", 999) + "]\nb: [" + repeat("*a, ", uses) + "]\n";
  };
  // Pads a valid file with a comment to exactly `size` bytes.
  const auto padded = [](std::size_t size) {
    std::string text = "{}\n#";
    text += std::string(size - text.size(), 'x');
    return text;
  };
  expect_reads({
      {nested(63), config(), "nesting to depth 64"},
      {nested(64), kInvalid, "nesting to depth 65"},
      {nested(10'000), kInvalid, "nesting to depth 10,001"},
      {"window: " + repeat("{k: ", 63) + "1" + repeat("}", 63) + "\n", with_window({}), "mappings to depth 64"},
      {items(100'000 - 3), config(), "100,000 nodes"},
      {items(100'000 - 2), kInvalid, "100,001 nodes"},
      // 4 + 1,000 + 1,000 per use of the alias: 98 uses make 99,004 nodes, 99 make 100,004.
      {aliases(98), config(), "98 uses of a 1,000-node anchor"},
      {aliases(99), kInvalid, "99 uses of a 1,000-node anchor"},
      {alias_bomb(9), kInvalid, "alias bomb, 9 levels"},
      {alias_bomb(4), config("https://a.test"), "alias bomb, 4 levels (8,309 nodes)"},
      {padded(kMaxFileBytes), config(), "a file of exactly the byte limit"},
      {padded(kMaxFileBytes + 1), kInvalid, "a file one byte over the limit"},
      {padded(2 * kMaxFileBytes), kInvalid, "a 2 MiB file"},
  });
}

}  // namespace
}  // namespace tessaline::config
