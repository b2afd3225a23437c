// The manifest's and the records' JSON, and the record files under the cache root.
#include "frontend_cache/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "frontend_cache_testing.h"
#include "platform/linux/data_dir.h"
#include "platform/mock/mock_app.h"
#include "support/files.h"
#include "support/log.h"
#include "test_support.h"

namespace tessaline::frontend_cache {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using testing::TempDir;

// ---- The manifest -------------------------------------------------------------------------

constexpr const char* kFullManifest = R"({
  "schema_version": 1,
  "version": "0.126.5-web.12",
  "min_app_version": "0.126.0",
  "download_url": "https://releases.example/frontend-0.126.5-web.12.tar.gz",
  "sha256": "  ABCDEF0123  ",
  "source_commit": "0123456789ab",
  "file_size": 123456,
  "generated_at": " 2026-01-02T03:04:05Z ",
  "channel": {"unknown": ["keys", "are", "ignored"]}
})";

// Sets only the three required keys and leaves the others at their defaults, the same value a JSON
// object with just those keys decodes to.
FrontendManifest minimal_manifest() {
  FrontendManifest m;
  m.version = "0.126.5-web.12";
  m.download_url = "https://r/x.tar.gz";
  m.sha256 = "ab";
  return m;
}

// sha256 keeps its spaces and upper case and generated_at its spaces, so decoding neither trims
// nor lowercases; the unknown channel key is skipped.
TEST(DecodeManifest, ReadsEveryKeyUnchanged) {
  const auto manifest = decode_manifest(kFullManifest);
  ASSERT_TRUE(manifest) << manifest.error();
  const FrontendManifest expected{1,
                                  "0.126.5-web.12",
                                  "0.126.0",
                                  "https://releases.example/frontend-0.126.5-web.12.tar.gz",
                                  "  ABCDEF0123  ",
                                  "0123456789ab",
                                  123456,
                                  " 2026-01-02T03:04:05Z "};
  EXPECT_EQ(*manifest, expected);
}

TEST(DecodeManifest, AbsentAndNullOptionalKeysAndIntegerBounds) {
  struct Case {
    std::string json;
    FrontendManifest expected;
  };
  const std::string required = R"("version":"0.126.5-web.12","download_url":"https://r/x.tar.gz","sha256":"ab")";
  // Copies the minimal manifest and applies one change, so each case states only how it differs.
  const auto with = [&](auto change) {
    FrontendManifest m = minimal_manifest();
    change(m);
    return m;
  };
  // Null and absent decode alike; schema_version takes 0 up to 4294967295 and file_size up to
  // 18446744073709551615, -0 reads as 0, an empty generated_at stays empty rather than absent, and
  // surrounding whitespace, key order and unknown keys are ignored.
  const Case cases[] = {
      {"{" + required + "}", minimal_manifest()},
      {"{" + required + R"(,"min_app_version":null,"source_commit":null,"file_size":null,"generated_at":null})",
       minimal_manifest()},
      {"{" + required + R"(,"schema_version":0})", with([](auto& m) { m.schema_version = 0; })},
      {"{" + required + R"(,"schema_version":2})", with([](auto& m) { m.schema_version = 2; })},
      {"{" + required + R"(,"schema_version":4294967295})", with([](auto& m) { m.schema_version = 4294967295u; })},
      {"{" + required + R"(,"schema_version":-0})", with([](auto& m) { m.schema_version = 0; })},
      {"{" + required + R"(,"file_size":0})", with([](auto& m) { m.file_size = 0; })},
      {"{" + required + R"(,"file_size":18446744073709551615})",
       with([](auto& m) { m.file_size = 18446744073709551615ull; })},
      {"{" + required + R"(,"generated_at":""})", with([](auto& m) { m.generated_at = ""; })},
      {"\r\n\t {" + required + "}  \n", minimal_manifest()},
      {R"({"sha256":"ab","version":"0.126.5-web.12","download_url":"https://r/x.tar.gz"})", minimal_manifest()},
      {"{" + required + R"(,"version2":5,"":null})", minimal_manifest()},
  };
  for (const auto& c : cases) {
    const auto manifest = decode_manifest(c.json);
    ASSERT_TRUE(manifest) << shown(c.json) << ": " << manifest.error();
    EXPECT_EQ(*manifest, c.expected) << shown(c.json);
  }
}

TEST(DecodeManifest, WrongTypesMissingKeysAndRangesNameTheKey) {
  struct Case {
    std::string json;
    std::string error;
  };
  const std::string required = R"("version":"0.126.5-web.12","download_url":"https://r/x.tar.gz","sha256":"ab")";
  const std::string schema = R"(key "schema_version": expected an integer from 0 to 4294967295, got )";
  const std::string size = R"(key "file_size": expected an integer from 0 to 18446744073709551615 or null, got )";
  // 1e0 is reported as 1.0, so an exponent is read as a float and refused even when whole;
  // 4294967296 is one past the schema range.
  const Case cases[] = {
      {"{" + required + R"(,"schema_version":null})", schema + "null"},
      {"{" + required + R"(,"schema_version":-1})", schema + "the number -1"},
      {"{" + required + R"(,"schema_version":1.0})", schema + "the number 1.0"},
      {"{" + required + R"(,"schema_version":1e0})", schema + "the number 1.0"},
      {"{" + required + R"(,"schema_version":1.5})", schema + "the number 1.5"},
      {"{" + required + R"(,"schema_version":4294967296})", schema + "the number 4294967296"},
      {"{" + required + R"(,"schema_version":"1"})", schema + "a string"},
      {"{" + required + R"(,"schema_version":true})", schema + "a boolean"},
      {"{" + required + R"(,"file_size":"123"})", size + "a string"},
      {"{" + required + R"(,"file_size":-1})", size + "the number -1"},
      {"{" + required + R"(,"file_size":12.0})", size + "the number 12.0"},
      // One past the largest: the reader only has a float for it.
      {"{" + required + R"(,"file_size":18446744073709551616})", size + "the number 1.8446744073709552e+19"},
      {"{" + required + R"(,"file_size":[]})", size + "an array"},
      {R"({"download_url":"u","sha256":"ab"})", R"(missing key "version")"},
      {R"({"version":"0.126.5-web.1","sha256":"ab"})", R"(missing key "download_url")"},
      {R"({"version":"0.126.5-web.1","download_url":"u"})", R"(missing key "sha256")"},
      {R"({"version":null,"download_url":"u","sha256":"ab"})", R"(key "version": expected a string, got null)"},
      {R"({"version":"v","download_url":{},"sha256":"ab"})",
       R"(key "download_url": expected a string, got an object)"},
      {R"({"version":"v","download_url":"u","sha256":12})", R"(key "sha256": expected a string, got the number 12)"},
      {"{" + required + R"(,"min_app_version":5})", R"(key "min_app_version": expected a string or null, got the number 5)"},
      {"{" + required + R"(,"source_commit":false})", R"(key "source_commit": expected a string or null, got a boolean)"},
      {"{" + required + R"(,"generated_at":["x"]})", R"(key "generated_at": expected a string or null, got an array)"},
      {"[]", "expected a JSON object, got an array"},
      {"null", "expected a JSON object, got null"},
      {R"("{}")", "expected a JSON object, got a string"},
      {"\xEF\xBB\xBF{" + required + "}", "a byte-order mark is not JSON"},
      // The JSON reader stops at a NUL byte; what follows it must not be ignored.
      {"{" + required + "}" + std::string(1, '\0') + "junk", "a NUL byte is not JSON"},
  };
  for (const auto& c : cases) {
    const auto manifest = decode_manifest(c.json);
    ASSERT_FALSE(manifest) << shown(c.json);
    EXPECT_EQ(manifest.error(), c.error) << shown(c.json);
  }
}

// Each is bad JSON rather than a bad manifest: truncated or trailing text, a trailing comma,
// single quotes, bad UTF-8, a lone surrogate, a raw control byte, NaN.
TEST(DecodeManifest, TextThatIsNotJsonGivesTheReadersText) {
  const std::string not_json[] = {
      "",
      "{",
      R"({"version":"0.126.5-web.1","download_url":"u","sha256":"ab"} trailing)",
      R"({"version":"0.126.5-web.1","download_url":"u","sha256":"ab",})",
      "{'version':'x'}",
      "{\"version\":\"\xC3\x28\",\"download_url\":\"u\",\"sha256\":\"ab\"}",  // invalid UTF-8 in a string
      "{\"version\":\"\\ud800\",\"download_url\":\"u\",\"sha256\":\"ab\"}",    // a lone surrogate
      "{\"version\":\"a\x01\",\"download_url\":\"u\",\"sha256\":\"ab\"}",      // a raw control character
      "NaN",
  };
  for (const auto& json : not_json) {
    const auto manifest = decode_manifest(json);
    ASSERT_FALSE(manifest) << shown(json);
    // The reader's own words, without its exception tag.
    EXPECT_THAT(manifest.error(), StartsWith("parse error")) << shown(json);
  }
}

// ---- The records --------------------------------------------------------------------------

ActiveVersion full_record() {
  // Field order is version, min_app_version, source_commit, sha256, generated_at.
  return {"0.126.5-web.3", "0.126.0", "0123456789ab",
          "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", "2026-01-02T03:04:05Z"};
}

// Keys come out in that same order with absent fields as null; quote, backslash, line end, tab and
// other control bytes are escaped, while slash, DEL and multibyte UTF-8 pass through raw, and each
// encoding decodes back to its record.
TEST(EncodeRecord, CompactInKeyOrderWithNullsAndUnescapedUtf8) {
  struct Case {
    ActiveVersion record;
    std::string json;
  };
  const Case cases[] = {
      {full_record(),
       R"({"version":"0.126.5-web.3","min_app_version":"0.126.0","source_commit":"0123456789ab",)"
       R"("sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",)"
       R"("generated_at":"2026-01-02T03:04:05Z"})"},
      {{"0.126.5-web.3", {}, {}, {}, {}},
       R"({"version":"0.126.5-web.3","min_app_version":null,"source_commit":null,"sha256":null,"generated_at":null})"},
      // A bundle without source_commit still has the key, with null.
      {{"1.0.0-web.1", "1.0.0", {}, "ab", " 2026 "},
       R"({"version":"1.0.0-web.1","min_app_version":"1.0.0","source_commit":null,"sha256":"ab","generated_at":" 2026 "})"},
      {{"q\"b\\s/\n\t\x01\x7f\xC3\xA9\u2028", {}, {}, {}, {}},
       "{\"version\":\"q\\\"b\\\\s/\\n\\t\\u0001\x7f\xC3\xA9\u2028\",\"min_app_version\":null,"
       "\"source_commit\":null,\"sha256\":null,\"generated_at\":null}"},
      {{"", "", "", "", ""},
       R"({"version":"","min_app_version":"","source_commit":"","sha256":"","generated_at":""})"},
  };
  for (const auto& c : cases) {
    const std::string json = encode_record(c.record);
    EXPECT_EQ(json, c.json) << ::testing::PrintToString(c.record);
    const auto decoded = decode_record(json);
    ASSERT_TRUE(decoded) << shown(json);
    EXPECT_EQ(*decoded, c.record) << shown(json);
  }
}

// Only version is required; a known key of the wrong type is refused elsewhere, but unknown keys
// of any type, such as file_size which records do not hold, are skipped.
TEST(DecodeRecord, OnlyVersionIsRequiredAndOtherKeysAreIgnored) {
  struct Case {
    std::string json;
    ActiveVersion expected;
  };
  const Case cases[] = {
      {R"({"version":"0.126.5-web.3"})", {"0.126.5-web.3", {}, {}, {}, {}}},
      {R"({"version":"0.126.5-web.3","min_app_version":null,"source_commit":null,"sha256":null,"generated_at":null})",
       {"0.126.5-web.3", {}, {}, {}, {}}},
      {R"({"version":"0.126.5-web.3","sha256":"ab","extra":{"deep":[1,2.5,null]},"file_size":"x"})",
       {"0.126.5-web.3", {}, {}, "ab", {}}},
      {R"({"generated_at":"g","sha256":"s","source_commit":"c","min_app_version":"m","version":"v"})",
       {"v", "m", "c", "s", "g"}},
      // A hand-edited file may end with a line end.
      {"{\"version\":\"0.126.5-web.3\"}\n", {"0.126.5-web.3", {}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    const auto record = decode_record(c.json);
    ASSERT_TRUE(record) << shown(c.json);
    EXPECT_EQ(*record, c.expected) << shown(c.json);
  }
}

// Refused: empty or blank text, non-objects, a missing or mistyped version, a key in other case,
// mistyped optional keys, two objects, a truncated object, invalid UTF-8, a byte-order mark and a
// raw NUL.
TEST(DecodeRecord, AnythingElseIsNoRecord) {
  const std::string refused[] = {
      "",
      "   ",
      "null",
      "{}",
      "[]",
      R"("0.126.5-web.3")",
      R"({"version":null})",
      R"({"version":5})",
      R"({"Version":"0.126.5-web.3"})",
      R"({"version":"0.126.5-web.3","sha256":5})",
      R"({"version":"0.126.5-web.3","generated_at":false})",
      R"({"version":"0.126.5-web.3"}{"version":"x"})",
      R"({"version":"0.126.5-web.3")",
      "{\"version\":\"0.126.5-web.\xFF\"}",
      "{\"version\":\"0.126.5-web.\xC0\xAF\"}",  // an overlong "/"
      "{\"version\":\"0.126.5-web.3\"}\xFF",
      "\xEF\xBB\xBF{\"version\":\"0.126.5-web.3\"}",
      std::string("{\"version\":\"0.126.5\0\"}", sizeof("{\"version\":\"0.126.5\0\"}") - 1),  // a raw NUL
  };
  for (const auto& json : refused) {
    const auto record = decode_record(json);
    // gtest evaluates the message only when the expectation fails, so *record is dereferenced only
    // when a record was wrongly read.
    EXPECT_FALSE(record) << shown(json) << " read as " << ::testing::PrintToString(*record);
  }
}

// ---- The cache root and the record files --------------------------------------------------

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  // Saves the earlier value, if any, then sets the variable or, for a null value, unsets it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // Puts back the saved value, or unsets a variable that was unset before; copies are deleted so
  // this runs once per scope.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Holds the caller's pointer, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

// XDG_DATA_HOME points into a temporary folder that does not yet exist; cache_root computes the
// path only, leaving the folder uncreated.
TEST(CacheRoot, IsFrontendCacheInTheDataDirectoryAndCreatesNothing) {
  const TempDir home;
  const ScopedEnv xdg("XDG_DATA_HOME", (home.path() / "data").c_str());
  const platform::mock::MockApp app;
  const auto root = cache_root(app);
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, home.path() / "data" / "com.tessaline.agent" / "frontend-cache");
  EXPECT_FALSE(fs::exists(home.path() / "data"));
}

// With XDG_DATA_HOME and HOME both unset the data directory lookup fails, and cache_root must pass
// that same error text on.
TEST(CacheRoot, PassesTheDataDirectoryErrorOn) {
  const ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  const ScopedEnv home("HOME", nullptr);
  const platform::mock::MockApp app;
  const auto expected = platform::application_data_dir("com.tessaline.agent");
  ASSERT_FALSE(expected);
  const auto root = cache_root(app);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), expected.error());
}

TEST(VersionDir, IsUnderVersionsAndAnAbsoluteTextCannotReplaceTheRoot) {
  const fs::path root = "/data/frontend-cache";
  // An absolute "/etc" would replace the root under std::filesystem's operator/, but here it stays
  // under versions, giving the double slash.
  EXPECT_EQ(version_dir(root, "0.126.5-web.3"), fs::path("/data/frontend-cache/versions/0.126.5-web.3"));
  EXPECT_EQ(version_dir(root, "/etc").string(), "/data/frontend-cache/versions//etc");
}

class RecordFiles : public ::testing::Test {
 protected:
  // The file names in the record folder, used to show no stray or temporary files remain.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) names.insert(entry.path().filename().string());
    return names;
  }
  std::string content(std::string_view name) const {
    const auto text = read_file_text(root() / name);
    // A read error becomes its text in angle brackets, so a missing file shows as a readable
    // mismatch.
    return text ? *text : "<" + text.error().text() + ">";
  }
  const fs::path& root() const { return dir_.path(); }

  TempDir dir_;
};

TEST_F(RecordFiles, AMissingRecordReadsAsNone) {
  EXPECT_FALSE(read_current(root()));
  EXPECT_FALSE(read_pending(root()));
  // A missing folder reads as no record too, not as an error.
  EXPECT_FALSE(read_current(root() / "no-such-folder"));
}

TEST_F(RecordFiles, WrittenRecordsHoldTheExactBytesAndReadBack) {
  const ActiveVersion pending{"0.126.5-web.4", {}, {}, "ab", {}};
  ASSERT_TRUE(write_pending(root(), pending));
  // The file holds exactly encode_record's bytes, with no line end added.
  EXPECT_EQ(content("PENDING.json"),
            R"({"version":"0.126.5-web.4","min_app_version":null,"source_commit":null,"sha256":"ab","generated_at":null})");
  EXPECT_EQ(read_pending(root()), pending);
  // The two records are separate files.
  EXPECT_FALSE(read_current(root()));
  ASSERT_TRUE(write_current(root(), full_record()));
  EXPECT_EQ(content("CURRENT.json"), encode_record(full_record()));
  EXPECT_EQ(read_current(root()), full_record());
  EXPECT_EQ(read_pending(root()), pending);
  EXPECT_EQ(entries(), (std::set<std::string>{"CURRENT.json", "PENDING.json"}));
}

// Two writes leave one file, so the write does not leave a temporary file beside the record.
TEST_F(RecordFiles, WritingTwiceLeavesOnlyTheSecondRecordAndNoTemporaryFile) {
  ASSERT_TRUE(write_current(root(), {"0.126.5-web.1", {}, {}, {}, {}}));
  ASSERT_TRUE(write_current(root(), {"0.126.5-web.2", {}, {}, {}, {}}));
  EXPECT_EQ(read_current(root())->version, "0.126.5-web.2");
  EXPECT_EQ(entries(), std::set<std::string>{"CURRENT.json"});
}

// The write does not create a missing root, and its error carries the system's text for errno 2.
TEST_F(RecordFiles, WritingIntoAMissingRootFailsWithTheSystemsText) {
  const auto result = write_pending(root() / "frontend-cache", full_record());
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), ::testing::HasSubstr("No such file or directory (os error 2)"));
  EXPECT_FALSE(fs::exists(root() / "frontend-cache"));
}

// Each case puts invalid UTF-8 in a different field and the error names that field; after each
// refusal the earlier record is still there, unchanged.
TEST_F(RecordFiles, ARecordThatIsNotUtf8IsRefusedAndTheOldOneStays) {
  ASSERT_TRUE(write_current(root(), full_record()));
  struct Case {
    ActiveVersion record;
    std::string error;
  };
  const Case cases[] = {
      {{"0.126.5-web.\xFF", {}, {}, {}, {}}, R"(cannot encode the record: "version" is not valid UTF-8)"},
      {{"0.126.5-web.4", {}, {}, {}, "\xC3"}, R"(cannot encode the record: "generated_at" is not valid UTF-8)"},
      {{"0.126.5-web.4", "\xED\xA0\x80", {}, {}, {}},
       R"(cannot encode the record: "min_app_version" is not valid UTF-8)"},
  };
  for (const auto& c : cases) {
    const auto result = write_current(root(), c.record);
    ASSERT_FALSE(result) << ::testing::PrintToString(c.record);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(read_current(root()), full_record());
  }
}

// Each corrupt text is written to both record files; all must read as none without any log line,
// as the empty capture at the end checks.
TEST_F(RecordFiles, CorruptFilesReadAsNoneSilently) {
  const std::string valid = encode_record(full_record());
  const std::string corrupt[] = {
      "",
      "null",
      "{}",
      valid.substr(0, valid.size() - 1),
      "{\"version\":\"\xFF\"}",
      // Past the 1 MiB bound, although it is a valid record.
      valid.substr(0, valid.size() - 1) + std::string(1024 * 1024, ' ') + "}",
  };
  const log::Capture capture;
  for (const auto& text : corrupt) {
    dir_.write("CURRENT.json", text);
    dir_.write("PENDING.json", text);
    EXPECT_FALSE(read_current(root())) << shown(text);
    EXPECT_FALSE(read_pending(root())) << shown(text);
  }
  // Just within the bound it still reads.
  const std::string padded = valid.substr(0, valid.size() - 1) +
                             std::string(1024 * 1024 - valid.size(), ' ') + "}";
  ASSERT_EQ(padded.size(), 1024u * 1024u);
  dir_.write("CURRENT.json", padded);
  EXPECT_EQ(read_current(root()), full_record());
  EXPECT_EQ(capture.lines(), std::vector<std::string>{});
}

// A folder named like the record reads as no record rather than failing.
TEST_F(RecordFiles, AFolderInPlaceOfARecordReadsAsNone) {
  fs::create_directory(root() / "CURRENT.json");
  EXPECT_FALSE(read_current(root()));
}

// Removing a missing pending record, or one in a missing folder, is not an error, and only
// PENDING.json is touched; a non-empty folder under that name is left in place.
TEST_F(RecordFiles, RemovePendingDeletesOnlyThePendingRecordAndIgnoresFailures) {
  ASSERT_TRUE(write_pending(root(), full_record()));
  ASSERT_TRUE(write_current(root(), full_record()));
  remove_pending(root());
  EXPECT_EQ(entries(), std::set<std::string>{"CURRENT.json"});
  remove_pending(root());  // already gone
  remove_pending(root() / "no-such-folder");
  // A non-empty folder in its place cannot be removed; that is ignored too.
  dir_.write("PENDING.json/inner", "x");
  remove_pending(root());
  EXPECT_TRUE(fs::is_directory(root() / "PENDING.json"));
}

}  // namespace
}  // namespace tessaline::frontend_cache
