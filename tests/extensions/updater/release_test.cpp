/*
 * Tests parse_release, which reads the release document into the version text, its parsed form,
 * optional notes and date, and a table of packages looked up by exact platform key. It also tests
 * package_file_name, which takes the file name a package URL ends with. Each error names the JSON
 * path of the field at fault, and its text is pinned exactly. Text that is not JSON is checked
 * only for the reader's "parse error".
 */
#include "extensions/updater/release.h"

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace tessaline::updater {
namespace {

TEST(ReleaseDocument, DecodesTheFieldsAndEveryPlatform) {
  // "extra" and "size" are not part of the checked fields, yet the document still parses.
  const auto release = parse_release(R"({
    "version": "0.127.0-rc.1", "notes": "Faster start", "pub_date": "2025-01-31T12:00:00Z", "extra": [1, 2],
    "platforms": {
      "linux-x86_64": {"url": "https://releases.test/tessaline-0.127.0", "signature": "c2ln", "size": 12},
      "darwin-aarch64": {"url": "https://releases.test/Tessaline.app.tar.gz", "signature": "b3RoZXI="}
    }})");
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version_text, "0.127.0-rc.1");
  EXPECT_EQ(release->version, SemVer::parse("0.127.0-rc.1"));
  EXPECT_EQ(release->notes, "Faster start");
  EXPECT_EQ(release->date, "2025-01-31T12:00:00Z");
  ASSERT_NE(release->package("linux-x86_64"), nullptr);
  EXPECT_EQ(release->package("linux-x86_64")->url, "https://releases.test/tessaline-0.127.0");
  EXPECT_EQ(release->package("linux-x86_64")->signature, "c2ln");
  EXPECT_EQ(release->package("darwin-aarch64")->signature, "b3RoZXI=");
  EXPECT_EQ(release->package("linux-aarch64"), nullptr);
  EXPECT_EQ(release->package("LINUX-X86_64"), nullptr) << "platform keys are exact";
}

// An absent key and a JSON null both give nullopt. An empty platforms object is a valid release.
TEST(ReleaseDocument, NotesAndDateMayBeAbsentOrNull) {
  for (const char* text : {R"({"version":"1.0.0","platforms":{}})",
                           R"({"version":"1.0.0","notes":null,"pub_date":null,"platforms":{}})"}) {
    const auto release = parse_release(text);
    ASSERT_TRUE(release) << text << ": " << release.error();
    EXPECT_EQ(release->notes, std::nullopt) << text;
    EXPECT_EQ(release->date, std::nullopt) << text;
    EXPECT_TRUE(release->platforms.empty()) << text;
  }
}

TEST(ReleaseDocument, WrongTypesAndMissingKeysAreNamed) {
  // "v1.0.0" and "1.0" are both refused as semantic versions, so a leading "v" and a missing patch
  // number are not accepted. Every platform entry is checked, not only the one for this machine.
  const std::pair<const char*, const char*> cases[] = {
      {R"([])", "the document must be a JSON object"},
      {R"("1.0.0")", "the document must be a JSON object"},
      {R"({"platforms":{}})", "\"version\" is missing"},
      {R"({"version":1,"platforms":{}})", "\"version\" must be a string"},
      {R"({"version":null,"platforms":{}})", "\"version\" must be a string"},
      {R"({"version":"v1.0.0","platforms":{}})", "\"version\" is not a semantic version: \"v1.0.0\""},
      {R"({"version":"1.0","platforms":{}})", "\"version\" is not a semantic version: \"1.0\""},
      {R"({"version":"1.0.0","notes":["a"],"platforms":{}})", "\"notes\" must be a string"},
      {R"({"version":"1.0.0","pub_date":0,"platforms":{}})", "\"pub_date\" must be a string"},
      {R"({"version":"1.0.0"})", "\"platforms\" is missing"},
      {R"({"version":"1.0.0","platforms":[]})", "\"platforms\" must be an object"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":"https://x"}})",
       "\"platforms\".\"linux-x86_64\" must be an object"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"signature":"c2ln"}}})",
       "\"platforms\".\"linux-x86_64\".\"url\" is missing"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://x"}}})",
       "\"platforms\".\"linux-x86_64\".\"signature\" is missing"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://x","signature":null}}})",
       "\"platforms\".\"linux-x86_64\".\"signature\" must be a string"},
      // An entry for another platform is part of the same document: a broken one means a
      // broken release.
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"},"other":{"url":7,"signature":"s"}}})",
       "\"platforms\".\"other\".\"url\" must be a string"},
  };
  for (const auto& [text, error] : cases) {
    const auto release = parse_release(text);
    ASSERT_FALSE(release) << text;
    EXPECT_EQ(release.error(), error) << text;
  }
}

TEST(ReleaseDocument, TextThatIsNotJsonIsRefusedWithTheReadersReason) {
  // The inputs are empty text, an unclosed object, a trailing comma, a byte that is never valid
  // UTF-8, and two top-level values.
  for (const char* text : {"", "{", R"({"version":"1.0.0",})", "{\"version\":\"1.0.0\xff\"}", "{} {}"}) {
    const auto release = parse_release(text);
    ASSERT_FALSE(release) << text;
    EXPECT_NE(release.error().find("parse error"), std::string::npos) << text << ": " << release.error();
  }
}

TEST(ReleaseDocument, ALongBadVersionIsCutInTheError) {
  const std::string version(200, '9');
  const auto release = parse_release(R"({"version":")" + version + R"(","platforms":{}})");
  ASSERT_FALSE(release);
  // The 200-character version is cut to its first 64 characters followed by "...".
  EXPECT_EQ(release.error(), "\"version\" is not a semantic version: \"" + version.substr(0, 64) + "...\"");
}

// The name a package's signature must carry is the one its URL ends with.
TEST(PackageFileName, IsTheLastSegmentOfTheUrlsPath) {
  // The segment is taken before any query or fragment, and percent escapes are decoded. An escape
  // that decodes to "/" or NUL is refused, and so is a malformed escape. A URL with an empty last
  // segment, no path or no scheme gives nullopt.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://releases.test/tessaline-releases/tessaline-0.127.0", "tessaline-0.127.0"},
      {"https://releases.test/tessaline-0.127.0?token=a/b#part/2", "tessaline-0.127.0"},
      {"http://127.0.0.1:8080/packages/tessaline", "tessaline"},
      {"https://releases.test/dir/Tessaline%20Beta", "Tessaline Beta"},
      {"https://releases.test/dir/%74essaline", "tessaline"},
      {"https://releases.test/dir/a%2fb", std::nullopt},
      {"https://releases.test/dir/a%00b", std::nullopt},
      {"https://releases.test/dir/a%2", std::nullopt},
      {"https://releases.test/dir/a%zz", std::nullopt},
      {"https://releases.test/dir/", std::nullopt},
      {"https://releases.test/", std::nullopt},
      {"https://releases.test", std::nullopt},
      {"https://releases.test?x=/tessaline", std::nullopt},
      {"tessaline-0.127.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(package_file_name(url), name) << url;
}

}  // namespace
}  // namespace tessaline::updater
