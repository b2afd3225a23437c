// Whether a fetched manifest's bundle should replace what is served: every rule in its order,
// the errors, and the exact info line of each skip.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "frontend_cache/manifest.h"
#include "frontend_cache_testing.h"
#include "support/log.h"

namespace tessaline::frontend_cache {
namespace {

// The application version of most cases; a case can give another one.
constexpr const char* kApp = "0.126.5";
// Two distinct 64-character lower-case hex digests; kDigest is every manifest's default.
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kOtherDigest = "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae";

// Builds a manifest with a fixed download URL; the schema is left at its default, which these
// tests treat as the one supported.
FrontendManifest manifest(std::string version, std::optional<std::string> min_app_version = std::nullopt,
                          std::optional<std::string> generated_at = std::nullopt, std::string sha256 = kDigest) {
  return FrontendManifest{.version = std::move(version),
                          .min_app_version = std::move(min_app_version),
                          .download_url = "https://releases.example/bundle.tar.gz",
                          .sha256 = std::move(sha256),
                          .generated_at = std::move(generated_at)};
}

// Takes the manifest by value, so only the copy gets the new schema.
FrontendManifest with_schema(std::uint32_t schema, FrontendManifest m) {
  m.schema_version = schema;
  return m;
}

// What the application serves with no cache at all: the built-in dashboard.
ServedValues builtin() { return {kApp, std::nullopt, std::nullopt}; }

// Builds the exact captured line of a skip that names the served version, with the level and
// target prefix that Capture::lines adds.
std::string skipped(const std::string& manifest_version, const std::string& served_version, const std::string& reason,
                    const std::string& app = kApp) {
  return "INFO app_lib::frontend_cache: frontend hot cache: skipped manifest_version=" + manifest_version +
         " app_version=" + app + " served_version=" + served_version + " reason=" + reason;
}

// A floor skip names no served version; it gives min_app_version after the reason instead.
std::string floor_line(const std::string& manifest_version, const std::string& min, const std::string& app = kApp) {
  return "INFO app_lib::frontend_cache: frontend hot cache: skipped manifest_version=" + manifest_version +
         " app_version=" + app + " reason=native_floor min_app_version=" + min;
}

struct Case {
  std::string name;
  FrontendManifest manifest;
  ServedValues served;
  std::string app_version;
  std::string expected;  // "true", "false" or the error text
  // The exact captured lines in order; an empty list means the call logged nothing.
  std::vector<std::string> lines;
};

// Flattens a result to one string, so a single comparison covers both the boolean and the error
// text.
std::string outcome(const Result<bool>& result) {
  if (!result) return result.error();
  return *result ? "true" : "false";
}

// Each case gets a fresh capture, so its lines come only from its own call.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": manifest " + ::testing::PrintToString(c.manifest) + ", served " +
                 shown(c.served.version) + " sha256 " + shown(c.served.sha256) + " generated_at " +
                 shown(c.served.generated_at) + ", app " + shown(c.app_version));
    const log::Capture capture;
    EXPECT_EQ(outcome(manifest_is_applicable(c.manifest, c.served, c.app_version)), c.expected);
    EXPECT_EQ(capture.lines(), c.lines);
  }
}

TEST(ManifestIsApplicable, EachSkipWritesItsExactLine) {
  const log::Capture capture;
  const ServedValues served{"0.126.5-web.3", "ABC", "2026-01-02"};
  // A lower-case manifest digest matches an upper-case served one, so the skip is
  // content_unchanged.
  EXPECT_EQ(outcome(manifest_is_applicable(manifest("0.126.5-web.4", {}, {}, "abc"), served, "0.126.5")), "false");
  EXPECT_EQ(outcome(manifest_is_applicable(manifest("0.126.5-web.4", "0.127.0"), served, "0.126.5")), "false");
  EXPECT_EQ(outcome(manifest_is_applicable(manifest("0.126.5-web.3"), served, "0.126.5")), "false");
  // Equal numbers and a manifest time stamp earlier than the served one.
  EXPECT_EQ(outcome(manifest_is_applicable(manifest("0.126.5-web.4", {}, "2026-01-01"), served, "0.126.5")), "false");
  // One capture spans all four calls, so the records come in call order.
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 4u);
  for (const auto& record : records) {
    EXPECT_EQ(record.level, log::Level::info);
    EXPECT_EQ(record.target, "app_lib::frontend_cache");
  }
  EXPECT_EQ(records[0].message,
            "frontend hot cache: skipped manifest_version=0.126.5-web.4 app_version=0.126.5 "
            "served_version=0.126.5-web.3 reason=content_unchanged");
  EXPECT_EQ(records[1].message,
            "frontend hot cache: skipped manifest_version=0.126.5-web.4 app_version=0.126.5 "
            "reason=native_floor min_app_version=0.127.0");
  EXPECT_EQ(records[2].message,
            "frontend hot cache: skipped manifest_version=0.126.5-web.3 app_version=0.126.5 "
            "served_version=0.126.5-web.3 reason=not_newer");
  EXPECT_EQ(records[3].message,
            "frontend hot cache: skipped manifest_version=0.126.5-web.4 app_version=0.126.5 "
            "served_version=0.126.5-web.3 reason=older_manifest_timestamp");
}

TEST(ManifestIsApplicable, OnlySchemaOneIsSupportedWhateverElseTheManifestHolds) {
  // The schema is checked first: even a broken version or an equal digest gives the schema error,
  // and nothing is logged.
  run({
      {"schema 2", with_schema(2, manifest("0.126.5-web.4")), builtin(), kApp,
       "unsupported frontend manifest schema_version: 2", {}},
      {"schema 2 with a broken version and an equal digest",
       with_schema(2, manifest("nonsense", "nonsense")), {"x", kDigest, {}}, "x",
       "unsupported frontend manifest schema_version: 2", {}},
      {"schema 0", with_schema(0, manifest("0.126.5-web.4")), builtin(), kApp,
       "unsupported frontend manifest schema_version: 0", {}},
      {"largest schema", with_schema(4294967295u, manifest("0.126.5-web.4")), builtin(), kApp,
       "unsupported frontend manifest schema_version: 4294967295", {}},
  });
}

// The suffix after -web. must be all decimal digits of any length or exactly twelve hex digits of
// either case: 12 and a long zero-padded 1 pass, 12a fails, eleven or thirteen hex characters
// fail, and so does one with a g.
TEST(ManifestIsApplicable, TheManifestVersionMustBeAWebBuild) {
  std::vector<Case> cases;
  // Against the built-in dashboard these are all newer builds of the same numbers.
  for (const std::string version :
       {"0.126.5-web.12", "v0.126.5-web.12", "vv0.126.5-web.12", " \t0.126.5-web.12\n", "\u30000.126.5-web.12\u00A0",
        "0.126.5-web.0", "0.126.5-web.000000000000000000000000000001", "0.126.5-web.0123456789ab",
        "0.126.5-web.0123456789AB", "0.126.5-web.abcdefABCDEF",
        // Build metadata before the "-" is not looked at here (staging refuses a "/" in it).
        "0.126.5+b-web.1", "0.126.5+b/c-web.1",
        // Trimmed again when parsed: white space after the v does not matter in this check.
        "v 0.126.5-web.1"}) {
    // Against the built-in 0.126.5 each is a web build of the same numbers with another text, so
    // it is applicable.
    cases.push_back({"accepted", manifest(version), builtin(), kApp, "true", {}});
  }
  // Besides bad suffixes these include an upper-case WEB, an empty text, and cores that do not
  // parse, such as a capital V or a fourth number.
  for (const std::string version :
       {"0.126.5", "0.126.5-web.", "0.126.5-web", "0.126.5-beta.1", "0.126.5-WEB.1", "0.126.5-web.12a",
        "0.126.5-web.12+build", "0.126.5-web.0123456789abc", "0.126.5-web.0123456789a", "0.126.5-web.0123456789ag",
        "0.126.5-web.-1", "0.126.5-web.1-web.2", "0.126.5-web. 1", "",
        // The suffix is right but the core does not parse (step 3).
        "V0.126.5-web.1", "0.126-web.1", "0.126.5.1-web.1", "x.y.z-web.1", "-web.1"}) {
    cases.push_back({"refused", manifest(version), builtin(), kApp, "invalid manifest version", {}});
  }
  // The version is checked before the digest: an unchanged digest does not hide a bad version.
  cases.push_back({"bad version, same digest", manifest("0.126.5"), {"0.126.5-web.1", kDigest, {}}, kApp,
                   "invalid manifest version", {}});
  // The refused cases log nothing: a bad version is an error, not a skip.
  run(cases);
}

// Digests are compared without regard to case and without trimming, and before the floor, the
// application version and the served version are read.
TEST(ManifestIsApplicable, AnUnchangedDigestSkipsBeforeEveryOtherRule) {
  // The upper-case form of kDigest, to show that case is ignored.
  const std::string upper = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
  run({
      {"upper-case served digest, higher manifest version", manifest("0.127.0-web.1"),
       {"0.126.5-web.3", upper, {}}, kApp, "false", {skipped("0.127.0-web.1", "0.126.5-web.3", "content_unchanged")}},
      {"before the native floor", manifest("0.126.5-web.4", "0.200.0"), {"0.126.5-web.3", kDigest, {}}, kApp,
       "false", {skipped("0.126.5-web.4", "0.126.5-web.3", "content_unchanged")}},
      {"before an unreadable floor and app version", manifest("0.126.5-web.4", "soon"),
       {"0.126.5-web.3", kDigest, {}}, "dev", "false",
       {skipped("0.126.5-web.4", "0.126.5-web.3", "content_unchanged", "dev")}},
      {"before an unreadable served version", manifest("0.126.5-web.4"), {"built-in", kDigest, {}}, kApp, "false",
       {skipped("0.126.5-web.4", "built-in", "content_unchanged")}},
      // No trimming on either side: the same digits with a space are another digest.
      {"trailing space on the served digest", manifest("0.126.5-web.4"), {"0.126.5-web.3", kDigest + " ", {}}, kApp,
       "true", {}},
      {"trailing space on the manifest digest", manifest("0.126.5-web.4", {}, {}, kDigest + " "),
       {"0.126.5-web.3", kDigest, {}}, kApp, "true", {}},
      {"another digest", manifest("0.126.5-web.4"), {"0.126.5-web.3", kOtherDigest, {}}, kApp, "true", {}},
      {"an empty served digest is a digest too", manifest("0.126.5-web.4", {}, {}, ""), {"0.126.5-web.3", "", {}},
       kApp, "false", {skipped("0.126.5-web.4", "0.126.5-web.3", "content_unchanged")}},
  });
}

// The application and the floor are compared as numbers, any suffix of the floor is ignored and a
// leading v is accepted; 0.126.5 is below 0.126.10 because 5 is less than 10, although the text 5
// sorts after 10.
TEST(ManifestIsApplicable, TheNativeFloorNeedsAnApplicationThatIsNotOlder) {
  run({
      {"application below the floor, served lower", manifest("0.127.0-web.1", "0.127.0"), {"0.100.0", {}, {}}, kApp,
       "false", {floor_line("0.127.0-web.1", "0.127.0")}},
      {"application at the floor", manifest("0.126.5-web.4", "0.126.5"), builtin(), kApp, "true", {}},
      {"floor with a suffix of the same numbers", manifest("0.126.5-web.4", "0.126.5-web.9"), builtin(), kApp, "true",
       {}},
      {"application above the floor", manifest("0.126.5-web.4", "v0.9.99"), builtin(), kApp, "true", {}},
      {"floor and application compared as numbers", manifest("0.126.5-web.4", "0.126.10"), builtin(), kApp, "false",
       {floor_line("0.126.5-web.4", "0.126.10")}},
      {"the floor's text is logged as given", manifest("0.127.0-web.1", " v0.127.0 "), builtin(), kApp, "false",
       {floor_line("0.127.0-web.1", " v0.127.0 ")}},
      {"unreadable floor", manifest("0.126.5-web.4", "next release"), builtin(), kApp,
       "invalid manifest min_app_version", {}},
      {"empty floor", manifest("0.126.5-web.4", ""), builtin(), kApp, "invalid manifest min_app_version", {}},
      {"unreadable application version", manifest("0.126.5-web.4", "0.126.0"), {"0.126.5", {}, {}}, "dev",
       "invalid app version", {}},
      // Without a floor the application version is never read.
      {"no floor, unreadable application version", manifest("0.126.5-web.4"), {"0.126.5", {}, {}}, "dev", "true",
       {}},
  });
}

// An unreadable served version is an error, the same text is never newer whatever the time stamps
// say, lower numbers lose to any stamp, and equal numbers in another text pass when no stamp
// decides.
TEST(ManifestIsApplicable, TheManifestMustBeNewerThanWhatIsServed) {
  run({
      {"built-in dashboard, web build of the same numbers", manifest("0.126.5-web.3"), builtin(), kApp, "true", {}},
      {"unreadable served version", manifest("0.126.5-web.3"), {"built-in", {}, {}}, kApp, "invalid served version",
       {}},
      {"empty served version", manifest("0.126.5-web.3"), {"", {}, {}}, kApp, "invalid served version", {}},
      {"same text, another digest", manifest("0.126.5-web.3"), {"0.126.5-web.3", kOtherDigest, {}}, kApp, "false",
       {skipped("0.126.5-web.3", "0.126.5-web.3", "not_newer")}},
      {"same text, both with time stamps, manifest's later", manifest("0.126.5-web.3", {}, "2026-12-31"),
       {"0.126.5-web.3", {}, "2026-01-01"}, kApp, "false", {skipped("0.126.5-web.3", "0.126.5-web.3", "not_newer")}},
      {"lower numbers", manifest("0.126.9-web.50"), {"0.127.0", {}, {}}, kApp, "false",
       {skipped("0.126.9-web.50", "0.127.0", "not_newer")}},
      {"lower patch, later time stamp", manifest("0.126.4-web.9", {}, "2027"), {"0.126.5-web.1", {}, "2026"}, kApp,
       "false", {skipped("0.126.4-web.9", "0.126.5-web.1", "not_newer")}},
      // Texts are compared untrimmed: a leading v makes another text of the same numbers.
      {"same numbers, text differs by a v", manifest("v0.126.5-web.3"), {"0.126.5-web.3", {}, {}}, kApp, "true", {}},
      {"same numbers, served text has a space", manifest("0.126.5-web.3"), {"0.126.5-web.3 ", {}, {}}, kApp, "true",
       {}},
      {"higher numbers", manifest("0.126.6-web.1"), {"0.126.5-web.3", {}, {}}, kApp, "true", {}},
      {"the values are logged untrimmed", manifest(" v0.126.5-web.3"), {"0.126.6 ", {}, {}}, " 0.126.5",
       "false", {skipped(" v0.126.5-web.3", "0.126.6 ", "not_newer", " 0.126.5")}},
  });
}

// web.4 and web.3 share the numbers 0.126.5, so only the stamps decide: they are compared as
// unsigned bytes, untrimmed, and a stamp that is a proper prefix of the other counts as earlier.
TEST(ManifestIsApplicable, WithEqualNumbersTheLaterTimeStampDecides) {
  // The served stamp the first cases compare against.
  const ServedValues served{"0.126.5-web.3", std::nullopt, "2026-01-02T00:00:00Z"};
  // Every manifest from this helper has numbers equal to the served ones, whatever stamp it
  // carries.
  const auto newer = [](std::optional<std::string> generated_at) {
    return manifest("0.126.5-web.4", {}, std::move(generated_at));
  };
  // The skip line expected whenever the manifest's stamp is not later than the served one.
  const auto older = skipped("0.126.5-web.4", "0.126.5-web.3", "older_manifest_timestamp");
  // A manifest stamp that is missing, empty or only white space, Unicode included, never blocks,
  // and neither does a missing served stamp.
  run({
      {"manifest earlier", newer("2026-01-01T00:00:00Z"), served, kApp, "false", {older}},
      {"manifest later", newer("2026-01-03T00:00:00Z"), served, kApp, "true", {}},
      {"equal", newer("2026-01-02T00:00:00Z"), served, kApp, "false", {older}},
      {"manifest a proper prefix", newer("2026-01-02"), served, kApp, "false", {older}},
      {"served a proper prefix", newer("2026-01-02T00:00:00Z+"), {"0.126.5-web.3", {}, "2026-01-02"}, kApp, "true",
       {}},
      // Bytes, not characters: "é" starts with 0xC3, above every ASCII letter.
      {"bytes compared unsigned", newer("\xC3\xA9"), {"0.126.5-web.3", {}, "z"}, kApp, "true", {}},
      // Untrimmed: a leading space sorts before every digit.
      {"leading space on the manifest's", newer(" 2027"), {"0.126.5-web.3", {}, "2026"}, kApp, "false",
       {skipped("0.126.5-web.4", "0.126.5-web.3", "older_manifest_timestamp")}},
      {"no served time stamp", newer("2000"), {"0.126.5-web.3", {}, {}}, kApp, "true", {}},
      {"no manifest time stamp", newer(std::nullopt), served, kApp, "true", {}},
      {"empty manifest time stamp", newer(""), served, kApp, "true", {}},
      {"white-space-only manifest time stamp", newer(" \t\n"), served, kApp, "true", {}},
      {"Unicode white space only", newer("\u3000\u2028"), served, kApp, "true", {}},
      {"an empty served time stamp still counts", newer(" x"), {"0.126.5-web.3", {}, ""}, kApp, "true", {}},
      // Higher numbers win whatever the time stamps say.
      {"higher numbers, earlier time stamp", manifest("0.126.6-web.1", {}, "2020"), served, kApp, "true", {}},
  });
}

}  // namespace
}  // namespace tessaline::frontend_cache
