/*
 * Tests how serve answers app-scheme requests: a file from the active bundle directory on disk,
 * then the same path from the built-in asset table, then 404. The same tests cover the helpers it
 * relies on: uri_path, percent_decode_lossy, candidates, disk_lookup_allowed and content_type_for.
 * The fixture builds a temporary root with a bundle folder inside and a sentinel file beside it,
 * and every response is checked for the sentinel text. Sources pairs a pointer to the built-in
 * table with a callable that names the bundle directory, and the callable is asked again on each
 * request.
 */
#include "frontend_protocol/serve.h"

#include <sys/stat.h>

#include <cctype>

#include <gtest/gtest.h>

#include "frontend_protocol/content_type.h"
#include "test_support.h"

// The built-in bodies expected below, such as kBuiltinIndex and the only-builtin.js text, are the
// contents of this table.
const tessaline::EmbeddedTable& test_builtin_assets();

namespace tessaline::frontend_protocol {
namespace {

using tessaline::testing::TempDir;
using tessaline::testing::text;

// Written outside the bundle; expect_response fails on any body containing it, so a path that
// escapes the bundle shows up even when the status looks right.
constexpr std::string_view kSentinel = "SENTINEL-never-served";

// A bundle directory with a sentinel file beside it that no request may reach.
class ServeTest : public ::testing::Test {
 protected:
  // Each file exists for one edge case in the tables below, so renaming one changes which case it
  // proves.
  void SetUp() override {
    root_.write("secret.txt", kSentinel);
    bundle_ = root_.path() / "bundle";
    root_.write("bundle/index.html", "bundle index");
    root_.write("bundle/assets/x.js", "bundle x");
    // The second name holds U+FFFD, so "/caf%C3.txt", whose lone lead byte decodes to a
    // replacement character, finds it on disk.
    root_.write("bundle/caf\xC3\xA9.txt", "cafe");
    root_.write("bundle/caf\xEF\xBF\xBD.txt", "replacement");
    // Names with a literal "%" prove that escapes which cannot be decoded are kept as written.
    root_.write("bundle/100%.txt", "hundred");
    root_.write("bundle/%zz", "zz");
    root_.write("bundle/Logo.PNG", "png");
    root_.write("bundle/data.bin", "bin");
    root_.write("bundle/app.webmanifest", "{}");
    // If a NUL in "/a%00b.js" cut the path short, the request would reach this file; the expected
    // 404 proves it does not.
    root_.write("bundle/a", "cut short");
    // Makes settings a directory, so "/settings" is no file and falls back to index.html.
    root_.write("bundle/settings/.keep", "");
    // A symlink inside the bundle is followed, while the FIFO is expected to answer 404 rather
    // than be read.
    std::filesystem::create_symlink("assets/x.js", bundle_ / "link.js");
    ::mkfifo((bundle_ / "fifo.js").c_str(), 0600);
  }

  // The lambda captures a copy of the path and returns it on every call.
  Sources with_bundle() const {
    return Sources{&builtin_, [dir = bundle_] { return std::optional(dir); }};
  }
  // An empty callable means no active bundle, so only the built-in table is consulted.
  Sources without_bundle() const { return Sources{&builtin_, {}}; }

  static Response get(const Sources& sources, std::string uri) {
    return serve(sources, Request{"GET", std::move(uri), {}});
  }

  TempDir root_;
  std::filesystem::path bundle_;
  // Sources keep a pointer to this table, so they must not outlive the fixture.
  AssetTable builtin_{test_builtin_assets()};
};

struct ServeCase {
  std::string uri;
  std::uint16_t status;
  std::string content_type;  // ignored for 404
  std::string body;
};

// Non-200 answers must carry no headers at all; the sentinel check runs whatever the status.
void expect_response(const Response& r, const ServeCase& c) {
  SCOPED_TRACE("uri: \"" + c.uri + "\"");
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(text(r.body), c.body);
  if (c.status == 200) {
    const Headers expected{{"Content-Type", c.content_type}, {"Cache-Control", "no-cache"}};
    EXPECT_EQ(r.headers, expected);
  } else {
    EXPECT_TRUE(r.headers.empty());
  }
  EXPECT_EQ(r.body.end(), std::search(r.body.begin(), r.body.end(), kSentinel.begin(), kSentinel.end()));
}

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kJs = "text/javascript; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";
const std::string kBuiltinIndex = "<!doctype html><title>builtin</title>builtin index\n";

TEST_F(ServeTest, ActiveBundleFirstThenBuiltIn) {
  // The host is ignored, including an unknown or upper-case one, and an empty URI acts as "/".
  // "%2F" is decoded before lookup, so "/%2Fassets/x.js" reaches assets/x.js. "/%2e%2e" decodes to
  // "..", which has no extension, so the index fallback answers while the disk lookup of ".."
  // itself is refused.
  const ServeCase cases[] = {
      {"tessaline-app://localhost/", 200, kHtml, "bundle index"},
      {"tessaline-app://localhost", 200, kHtml, "bundle index"},
      {"tessaline-app://LOCALHOST/", 200, kHtml, "bundle index"},
      {"tessaline-app://other-host/", 200, kHtml, "bundle index"},
      {"", 200, kHtml, "bundle index"},
      {"//assets///x.js", 200, kJs, "bundle x"},
      {"/%2Fassets/x.js", 200, kJs, "bundle x"},
      {"/caf%C3%A9.txt", 200, kText, "cafe"},
      {"/caf%C3.txt", 200, kText, "replacement"},
      {"/100%.txt", 200, kText, "hundred"},
      {"/%zz", 200, "application/octet-stream", "zz"},
      {"tessaline-app://localhost/settings/profile?tab=keys", 200, kHtml, "bundle index"},
      {"/settings", 200, kHtml, "bundle index"},
      {"/settings/", 200, kHtml, "bundle index"},
      {"/assets/missing.js", 404, "", "not found"},
      {"/assets/only-builtin.js", 200, kJs, "export const only = \"builtin\";\n"},
      {"/Logo.PNG", 200, "image/png", "png"},
      {"/data.bin", 200, "application/octet-stream", "bin"},
      {"/app.webmanifest", 200, "application/manifest+json", "{}"},
      {"/link.js", 200, kJs, "bundle x"},
      {"/fifo.js", 404, "", "not found"},
      {"/a%00b.js", 404, "", "not found"},
      {"/%2e%2e/secret.txt", 404, "", "not found"},
      {"/assets/%2e%2e/%2e%2e/secret.txt", 404, "", "not found"},
      {"/..%2Fsecret.txt", 404, "", "not found"},
      {"/%2e%2e", 200, kHtml, "bundle index"},
  };
  // One Sources value serves every case, since the bundle callable is asked again per request.
  const Sources sources = with_bundle();
  for (const auto& c : cases) expect_response(get(sources, c.uri), c);
}

TEST_F(ServeTest, BuiltInOnlyWithoutActiveBundle) {
  // Built-in lookup is case-sensitive, and paths that carry an extension, like "/index.htm" or
  // "/x.", get 404 instead of the index.
  const ServeCase cases[] = {
      {"tessaline-app://localhost/", 200, kHtml, kBuiltinIndex},
      {"/settings/profile", 200, kHtml, kBuiltinIndex},
      {"/.well-known", 200, kHtml, kBuiltinIndex},
      {"/assets/x.js", 200, kJs, "console.log(\"builtin x\");\n"},
      {"/assets/App.CSS", 200, "text/css; charset=utf-8", "body{color:red}\n"},
      {"/tessaline.svg", 200, "image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n"},
      {"/ASSETS/X.JS", 404, "", "not found"},
      {"/assets/missing.js", 404, "", "not found"},
      {"/index.htm", 404, "", "not found"},
      {"/x.", 404, "", "not found"},
  };
  const Sources sources = without_bundle();
  for (const auto& c : cases) expect_response(get(sources, c.uri), c);
}

TEST_F(ServeTest, NoSourcesAnswersNotFound) {
  // With neither a table nor a callable, even "/" has nothing to fall back on.
  expect_response(get(Sources{}, "/"), {"/", 404, "", "not found"});
}

// A POST with a Range header must get the very same full response as a plain GET.
TEST_F(ServeTest, MethodAndHeadersPlayNoPart) {
  const Sources sources = with_bundle();
  const Request post{"POST", "/assets/x.js", {{"Content-Type", "text/plain"}, {"Range", "bytes=0-1"}}};
  const Response a = serve(sources, post);
  const Response b = get(sources, "/assets/x.js");
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.headers, b.headers);
  EXPECT_EQ(a.body, b.body);
}

// The first call yields no bundle and the second yields one; two different bodies and a count of 2
// show the choice is not cached.
TEST_F(ServeTest, ActiveBundleIsResolvedAfreshForEveryRequest) {
  int calls = 0;
  const Sources sources{&builtin_, [&]() -> std::optional<std::filesystem::path> {
                          return ++calls == 1 ? std::nullopt : std::optional(bundle_);
                        }};
  EXPECT_EQ(text(get(sources, "/").body), kBuiltinIndex);
  EXPECT_EQ(text(get(sources, "/").body), "bundle index");
  EXPECT_EQ(calls, 2);
}

// A file missing from the bundle is looked up under the same path in the built-in table.
TEST_F(ServeTest, PartialBundleIsFilledInFromBuiltIn) {
  std::filesystem::remove(bundle_ / "assets/x.js");
  expect_response(get(with_bundle(), "/assets/x.js"), {"/assets/x.js", 200, kJs, "console.log(\"builtin x\");\n"});
}

// The callable still names the deleted directory; the request must then fall through to the
// built-in index.
TEST_F(ServeTest, BundleRemovedMidwayFallsThrough) {
  std::filesystem::remove_all(bundle_);
  expect_response(get(with_bundle(), "/settings/profile"), {"/settings/profile", 200, kHtml, kBuiltinIndex});
}

// Each valid %XX becomes one byte, and malformed escapes stay literal. Decoding is a single pass,
// so "%2541" gives "%41", not "A". The bytes are then read as UTF-8, with U+FFFD for invalid
// parts: "E2 82" is one truncated sequence and one replacement, while a surrogate or an overlong
// form gets one per byte. NUL passes through unchanged.
TEST(PercentDecode, ByteWiseThenLossyUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt"},
      {"/caf%c3%a9.txt", "/caf\xC3\xA9.txt"},
      {"/100%.txt", "/100%.txt"},
      {"/%zz", "/%zz"},
      {"/%", "/%"},
      {"/%4", "/%4"},
      {"/%41", "/A"},
      {"/%4g1", "/%4g1"},
      {"/%%41", "/%A"},
      {"/%2541", "/%41"},
      {"/%2e%2e/x", "/../x"},
      {"/%FF", "/\xEF\xBF\xBD"},
      {"/%C3", "/\xEF\xBF\xBD"},
      {"/%E2%82", "/\xEF\xBF\xBD"},           // truncated 3-byte sequence: one replacement
      {"/%E2%82%AC", "/\xE2\x82\xAC"},        // euro sign
      {"/%ED%A0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte replaced
      {"/%C0%AF", "/\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong "/"
      {"/%F0%9F%98%80", "/\xF0\x9F\x98\x80"},
      {"/%F4%90%80%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"/a%00b", std::string("/a\0b", 4)},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(percent_decode_lossy(input), expected) << "input: " << input;
  }
}

// The scheme and authority, the query and the fragment are removed, and an empty remainder becomes
// "/".
TEST(UriPath, DropsSchemeHostQueryAndFragment) {
  const std::pair<std::string, std::string> cases[] = {
      {"tessaline-app://localhost/", "/"},
      {"tessaline-app://localhost", "/"},
      {"tessaline-app://localhost?x=1", "/"},
      {"tessaline-app://localhost/settings/profile?tab=keys", "/settings/profile"},
      {"tessaline-app://localhost/a#frag", "/a"},
      {"/bare/path?q", "/bare/path"},
      {"", "/"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(uri_path(input), expected) << "input: " << input;
}

// Leading slashes are stripped, and an empty rest means index.html. The secondary repeats the
// primary when the last name has an extension, even a bare trailing dot as in "x."; otherwise it
// is index.html. A dot that starts the name, as in ".well-known" or "..", gives no extension, and
// a dot in a directory name, as in "a.b/c", is ignored.
TEST(Candidates, ExtensionDecidesTheSecondary) {
  struct Case {
    std::string decoded, primary, secondary;
  };
  const Case cases[] = {
      {"/", "index.html", "index.html"},
      {"", "index.html", "index.html"},
      {"///", "index.html", "index.html"},
      {"/assets/App.js", "assets/App.js", "assets/App.js"},
      {"//assets///x.js", "assets///x.js", "assets///x.js"},
      {"/favicon.ico", "favicon.ico", "favicon.ico"},
      {"/x.", "x.", "x."},
      {"/settings", "settings", "index.html"},
      {"/settings/profile", "settings/profile", "index.html"},
      {"/.well-known", ".well-known", "index.html"},
      {"/a.b/c", "a.b/c", "index.html"},
      {"/dir.d/", "dir.d/", "dir.d/"},
      {"/..", "..", "index.html"},
      {"/../x.js", "../x.js", "../x.js"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(candidates(c.decoded), std::make_pair(c.primary, c.secondary)) << "decoded: " << c.decoded;
  }
}

// Only a whole ".." component is refused, even behind a doubled slash; names like "a..b.js" or
// "..a" pass, and any NUL byte refuses the path.
TEST(DiskLookupAllowed, RefusesParentComponentsAndNul) {
  const std::pair<std::string, bool> cases[] = {
      {"index.html", true},     {"assets/x.js", true},   {"a..b.js", true},
      {"..a/x", true},          {"../x", false},         {"a/../x", false},
      {"a/..", false},          {"..", false},           {"a//../x", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [candidate, allowed] : cases) {
    EXPECT_EQ(disk_lookup_allowed(candidate), allowed) << "candidate: " << candidate;
  }
}

// The extension is compared after lower-casing. A leading dot (".js") or an empty extension ("x.")
// gives octet-stream, while a trailing slash still leaves "a.js/" typed as JavaScript.
TEST(ContentType, ByLowerCasedExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"a.HTM", "text/html; charset=utf-8"},
      {"assets/App.Js", "text/javascript; charset=utf-8"},
      {"m.mjs", "text/javascript; charset=utf-8"},
      {"a.map", "application/json"},
      {"Logo.PNG", "image/png"},
      {"f.woff2", "font/woff2"},
      {"f.woff", "font/woff"},
      {"a.eot", "application/vnd.ms-fontobject"},
      {"app.webmanifest", "application/manifest+json"},
      {"data.bin", "application/octet-stream"},
      {"settings", "application/octet-stream"},
      {".js", "application/octet-stream"},
      {"x.", "application/octet-stream"},
      {"a.js/", "text/javascript; charset=utf-8"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << "path: " << path;
}

// Every extension the bundle's files are sent with, each in lower and upper case and inside a
// folder; an extension that merely starts or ends like one of them is no match.
TEST(ContentType, EveryExtensionOfTheTable) {
  const std::pair<std::string, std::string> table[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"eot", "application/vnd.ms-fontobject"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "application/xml"},
      {"pdf", "application/pdf"},
      {"wasm", "application/wasm"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"webmanifest", "application/manifest+json"},
  };
  for (const auto& [extension, type] : table) {
    std::string upper = extension;
    // The cast to unsigned char keeps std::toupper defined for bytes above 0x7F.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A plain name, an upper-cased extension deep in folders, and a dotted folder name in front
    // must all match.
    for (const auto& path : {"file." + extension, "assets/deep/File." + upper, "v1.2/x." + extension}) {
      EXPECT_EQ(content_type_for(path), type) << "path: " << path;
    }
    // Near misses with an extra character at either end, or a further suffix, must fall back to
    // octet-stream.
    for (const auto& path : {"file." + extension + "x", "file.x" + extension, "file." + extension + ".bak"}) {
      EXPECT_EQ(content_type_for(path), "application/octet-stream") << "path: " << path;
    }
  }
}

}  // namespace
}  // namespace tessaline::frontend_protocol
