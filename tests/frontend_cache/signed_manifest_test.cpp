// Signed manifests and replays, through the whole update check against a TLS release server on
// 127.0.0.1: keys and signatures are made by the test (minisign_signer.h), the data directory is
// temporary, and the trust file beside the cache carries what earlier checks saw.
#include <gtest/gtest.h>

#include <algorithm>

#include "frontend_cache/manifest_signature.h"
#include "frontend_cache/trust.h"
#include "frontend_cache/update.h"
#include "minisign_signer.h"
#include "platform/mock/mock_app.h"
#include "support/files.h"
#include "support/log.h"
#include "support/sha256.h"
#include "tar_builder.h"
#include "test_support.h"
#include "tls_server.h"

namespace tessaline::frontend_cache {
namespace {

namespace fs = std::filesystem;
using platform::mock::MockApp;
using testing::Route;
using testing::TarBuilder;
using testing::TestSigner;
using testing::TlsServer;

constexpr std::string_view kManifestPath = "/tessaline-releases/frontend-latest.json";
const std::string kSignaturePath = std::string(kManifestPath) + ".minisig";

std::string comment_for(std::string_view version, std::string_view file = "frontend-latest.json") {
  return testing::trusted_comment(file, version);
}

std::string signature_of(const TestSigner& signer, const std::string& text, const std::string& comment) {
  return signer.signature_file(byte_view(text), {.trusted_comment = comment});
}

class SignedManifestTest : public ::testing::Test {
 public:  // the cases' lambdas publish through the fixture
  SignedManifestTest() { app_->set_data_dir(dir_.path() / "data"); }

  // An archive whose index names `label`, served at /<label>.tar.gz; gives its digest.
  std::string bundle(const std::string& label) {
    const Bytes archive = TarBuilder().file("index.html", "<title>" + label + "</title>").end().gz();
    server_.route("/" + label + ".tar.gz", Route{.body = std::string(archive.begin(), archive.end())});
    return sha256_hex(ByteView(archive));
  }

  std::string manifest(const std::string& version, const std::string& label, const std::string& generated_at = "") {
    const std::string digest = bundle(label);
    return R"({"schema_version":1,"version":")" + version + R"(","download_url":")" +
           server_.url("/" + label + ".tar.gz") + R"(","sha256":")" + digest + "\"" +
           (generated_at.empty() ? "" : R"(,"generated_at":")" + generated_at + "\"") + "}";
  }

  void publish(const std::string& manifest_text, const std::optional<std::string>& signature_file) {
    server_.route(std::string(kManifestPath), Route{.body = manifest_text});
    server_.route(kSignaturePath, signature_file ? Route{.body = *signature_file} : Route{.status = 404});
  }
  // `manifest_text` signed by the trusted key, naming its version unless told another comment.
  void publish_signed(const std::string& manifest_text, const std::string& comment) {
    publish(manifest_text, signature_of(signer_, manifest_text, comment));
  }

  UpdateSettings settings(bool require = false) {
    UpdateSettings settings{server_.url(kManifestPath), &clock_};
    settings.public_key = signer_.public_key_base64();
    settings.require_signed_manifest = require;
    return settings;
  }
  Result<std::optional<std::string>> check(bool require = false) {
    return check_and_apply(*app_, settings(require), in_flight_);
  }
  // A check's outcome as text, so that a failure shows the error: "staged <v>", "nothing" or
  // "error: <text>".
  std::string outcome(bool require = false) {
    const auto checked = check(require);
    if (!checked) return "error: " + checked.error();
    return *checked ? "staged " + **checked : "nothing";
  }

  fs::path root() const { return dir_.path() / "data" / "frontend-cache"; }
  fs::path trust_path() const { return dir_.path() / "data" / "frontend-trust.json"; }
  TrustState trust() const { return read_trust(trust_path()); }
  bool downloaded(const std::string& label) const {
    const auto requests = server_.requests();
    return std::any_of(requests.begin(), requests.end(),
                       [&](const auto& r) { return r.target == "/" + label + ".tar.gz"; });
  }
  // The lines of the capture that name `reason`.
  std::vector<std::string> lines_with(std::string_view reason) const {
    std::vector<std::string> found;
    for (const auto& line : capture_.lines()) {
      if (line.find("reason=" + std::string(reason)) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  testing::TempDir dir_;
  std::shared_ptr<MockApp> app_ = std::make_shared<MockApp>();  // version 0.126.5
  TlsServer server_;
  FakeClock clock_;
  std::atomic<bool> in_flight_{false};
  TestSigner signer_;
  log::Capture capture_{"info"};
};

// Every way a signature can fail to vouch for the manifest: refused before anything is
// downloaded, with its own error text and its own warning, and nothing remembered.
TEST_F(SignedManifestTest, ASignatureThatDoesNotVouchForTheManifestRefusesIt) {
  struct Case {
    const char* name;
    // Publishes the manifest (of 0.126.5-web.2, bundle "b") and what claims to sign it.
    std::function<void(SignedManifestTest&, const std::string& manifest)> publish;
    const char* reason;
    std::string error;
  };
  const std::vector<Case> cases{
      {"one changed byte",
       [](SignedManifestTest& t, const std::string& m) {
         // 0.126.5-web.3: still a manifest the check would use; only the signature tells.
         std::string changed = m;
         changed[changed.find("web.2") + 4] = '3';
         t.publish(changed, signature_of(t.signer_, m, comment_for("0.126.5-web.2")));
       },
       "bad_signature",
       "frontend manifest refused: its signature does not verify: the signature does not match the file"},
      {"another key",
       [](SignedManifestTest& t, const std::string& m) {
         const TestSigner other;
         t.publish(m, signature_of(other, m, comment_for("0.126.5-web.2")));
       },
       "untrusted_key", "frontend manifest refused: its signature is not trusted: the signature is by key "},
      {"another key under the trusted key's id",
       [](SignedManifestTest& t, const std::string& m) {
         const TestSigner forger(t.signer_.key_id());
         t.publish(m, signature_of(forger, m, comment_for("0.126.5-web.2")));
       },
       "bad_signature",
       "frontend manifest refused: its signature does not verify: the signature does not match the file"},
      {"a trusted comment naming another version",
       [](SignedManifestTest& t, const std::string& m) { t.publish_signed(m, comment_for("0.126.5-web.1")); },
       "other_version",
       "frontend manifest refused: it is signed as version 0.126.5-web.1, not as its own 0.126.5-web.2"},
      {"a trusted comment naming another file",
       [](SignedManifestTest& t, const std::string& m) {
         t.publish_signed(m, comment_for("0.126.5-web.2", "latest.json"));
       },
       "other_file",
       "frontend manifest refused: its signature is for the file \"latest.json\", not \"frontend-latest.json\""},
      {"a trusted comment without the file",
       [](SignedManifestTest& t, const std::string& m) {
         t.publish_signed(m, "timestamp:1700000000\tversion:0.126.5-web.2");
       },
       "invalid_trusted_comment",
       "frontend manifest refused: its signature is invalid: the trusted comment names no file"},
      {"a trusted comment changed after signing",
       [](SignedManifestTest& t, const std::string& m) {
         std::string file = signature_of(t.signer_, m, comment_for("0.126.5-web.1"));
         file.replace(file.find("web.1"), 5, "web.2");
         t.publish(m, file);
       },
       "bad_signature",
       "frontend manifest refused: its signature does not verify: the signature's trusted comment does not verify"},
      {"a signature file that is not one",
       [](SignedManifestTest& t, const std::string& m) { t.publish(m, "<html>not here</html>"); },
       "invalid_signature",
       "frontend manifest refused: its signature is invalid: the signature file has 1 line, not 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "data");
    const std::string m = manifest("0.126.5-web.2", "b");
    c.publish(*this, m);
    const auto logged_before = lines_with(c.reason).size();

    const auto checked = check();
    ASSERT_FALSE(checked) << c.name;
    EXPECT_TRUE(checked.error().starts_with(c.error)) << c.name << ": " << checked.error();
    EXPECT_FALSE(downloaded("b")) << c.name;
    EXPECT_FALSE(read_pending(root())) << c.name;
    EXPECT_FALSE(fs::exists(trust_path())) << c.name << ": nothing is remembered of a refused manifest";
    const auto lines = lines_with(c.reason);
    ASSERT_EQ(lines.size(), logged_before + 1) << c.name;
    EXPECT_TRUE(lines.back().starts_with("WARN app_lib::frontend_cache: frontend hot cache: refused manifest_version="))
        << lines.back();
    EXPECT_TRUE(lines.back().ends_with(" reason=" + std::string(c.reason) + ": " + checked.error())) << lines.back();
  }
}

TEST_F(SignedManifestTest, AValidSignatureIsAcceptedAndRemembered) {
  struct Case {
    const char* name;
    const char* version;  // as the manifest writes it
    SignatureAlgorithm algorithm;
  };
  const Case cases[] = {
      {"prehashed, as minisign signs by default", "0.126.5-web.2", SignatureAlgorithm::prehashed},
      {"over the file itself", "0.126.5-web.2", SignatureAlgorithm::pure},
      // The comment holds a semantic version, which has no "v"; the manifest may write one.
      {"a manifest version with a leading v", "v0.126.5-web.2", SignatureAlgorithm::prehashed},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_.path() / "data");
    const std::string m = manifest(c.version, "b", "2026-01-02T00:00:00Z");
    publish(m, signer_.signature_file(byte_view(m), {c.algorithm, comment_for("0.126.5-web.2")}));

    const auto checked = check();
    ASSERT_TRUE(checked) << c.name << ": " << checked.error();
    EXPECT_EQ(*checked, std::optional<std::string>(c.version)) << c.name;
    EXPECT_EQ(trust(), (TrustState{true, {{"0.126.5-web.2", "2026-01-02T00:00:00Z"}}})) << c.name;
  }
}

TEST_F(SignedManifestTest, OnceASignedManifestWasAcceptedAnUnsignedOneIsRefused) {
  const std::string first = manifest("0.126.5-web.2", "b");
  publish_signed(first, comment_for("0.126.5-web.2"));
  ASSERT_EQ(outcome(), "staged 0.126.5-web.2");

  // The same server later drops the signature and offers something newer.
  publish(manifest("0.126.6-web.1", "c"), std::nullopt);
  const auto refused = check();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "frontend manifest refused: the release server published no signature, but it signed its manifest before");
  EXPECT_FALSE(downloaded("c"));
  EXPECT_EQ(read_pending(root())->version, "0.126.5-web.2");
  EXPECT_EQ(lines_with("unsigned_after_signed"),
            std::vector<std::string>{"WARN app_lib::frontend_cache: frontend hot cache: refused "
                                     "manifest_version=0.126.6-web.1 reason=unsigned_after_signed: " +
                                     refused.error()});

  // Deleting the cache does not reset it: the flag lives beside it.
  fs::remove_all(root());
  EXPECT_FALSE(check());
  EXPECT_FALSE(downloaded("c"));
}

TEST_F(SignedManifestTest, ASignedManifestThatIsSkippedStillMakesTheServerSignFromThenOn) {
  // Nothing newer than what is served, but the server has shown that it signs.
  publish_signed(manifest("0.126.4-web.9", "old"), comment_for("0.126.4-web.9"));
  EXPECT_EQ(outcome(), "nothing");
  EXPECT_TRUE(trust().signed_once);
  publish(manifest("0.126.5-web.2", "b"), std::nullopt);
  EXPECT_FALSE(check());
}

TEST_F(SignedManifestTest, TheBuildSettingRefusesAnUnsignedFirstManifestAndTakesASignedOne) {
  publish(manifest("0.126.5-web.2", "b"), std::nullopt);
  const auto refused = check(/*require=*/true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "frontend manifest refused: the release server published no signature, and this build accepts only "
            "signed manifests");
  EXPECT_EQ(lines_with("unsigned_required").size(), 1u);
  EXPECT_FALSE(downloaded("b"));
  EXPECT_FALSE(fs::exists(trust_path()));

  // Without the setting the same manifest is fine: nothing was signed before.
  EXPECT_EQ(outcome(/*require=*/false), "staged 0.126.5-web.2");
  EXPECT_FALSE(trust().signed_once);

  fs::remove_all(dir_.path() / "data");
  publish_signed(manifest("0.126.5-web.2", "b"), comment_for("0.126.5-web.2"));
  EXPECT_EQ(outcome(/*require=*/true), "staged 0.126.5-web.2");
}

TEST_F(SignedManifestTest, ASignatureThatCannotBeFetchedIsAnErrorNotAnUnsignedManifest) {
  publish(manifest("0.126.5-web.2", "b"), std::nullopt);
  server_.route(kSignaturePath, Route{.status = 503});
  const auto checked = check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "frontend manifest signature request failed: HTTP status 503 Service Unavailable");
  EXPECT_FALSE(downloaded("b"));
}

// Replays: the same version with other bytes, and an older build of a version already accepted.
TEST_F(SignedManifestTest, AnOlderBuildOfAnAcceptedVersionIsSkipped) {
  publish_signed(manifest("0.126.5-web.2", "new", "2026-02-01T00:00:00Z"),
                 comment_for("0.126.5-web.2"));
  ASSERT_EQ(outcome(), "staged 0.126.5-web.2");

  // The cache is gone (anyone may delete it), and the server offers the version's earlier
  // build, properly signed back then.
  fs::remove_all(root());
  publish_signed(manifest("0.126.5-web.2", "old", "2026-01-01T00:00:00Z"), comment_for("0.126.5-web.2"));
  EXPECT_EQ(outcome(), "nothing");
  EXPECT_FALSE(downloaded("old"));
  EXPECT_EQ(lines_with("older_than_accepted"),
            std::vector<std::string>{"INFO app_lib::frontend_cache: frontend hot cache: skipped "
                                     "manifest_version=0.126.5-web.2 app_version=0.126.5 served_version=0.126.5 "
                                     "reason=older_than_accepted"});
  // Without a time stamp it cannot be shown to be newer either.
  publish_signed(manifest("0.126.5-web.2", "old"), comment_for("0.126.5-web.2"));
  EXPECT_EQ(outcome(), "nothing");
  EXPECT_EQ(lines_with("older_than_accepted").size(), 2u);

  // The same build again is accepted: equal is not older.
  publish_signed(manifest("0.126.5-web.2", "new", "2026-02-01T00:00:00Z"), comment_for("0.126.5-web.2"));
  EXPECT_EQ(outcome(), "staged 0.126.5-web.2");
}

TEST_F(SignedManifestTest, TheServedVersionWithOtherBytesIsNeverStaged) {
  publish(manifest("0.126.5-web.2", "first", "2026-01-01T00:00:00Z"), std::nullopt);
  ASSERT_EQ(outcome(), "staged 0.126.5-web.2");

  // Another text of the same version (a leading "v", a later time stamp), which the ordering
  // of versions and time stamps alone would take.
  publish(manifest(" v0.126.5-web.2", "second", "2026-03-01T00:00:00Z"), std::nullopt);
  EXPECT_EQ(outcome(), "nothing");
  EXPECT_FALSE(downloaded("second"));
  EXPECT_EQ(lines_with("same_version_other_sha256"),
            std::vector<std::string>{"INFO app_lib::frontend_cache: frontend hot cache: skipped "
                                     "manifest_version= v0.126.5-web.2 app_version=0.126.5 "
                                     "served_version=0.126.5-web.2 reason=same_version_other_sha256"});
  EXPECT_EQ(read_pending(root())->version, "0.126.5-web.2");
}

// The trust file is read leniently: whatever is wrong with it reads as nothing remembered.
TEST(TrustFile, ReadsWhatItWroteAndAnythingElseAsEmpty) {
  testing::TempDir dir;
  const auto file = dir.path() / "data" / "frontend-trust.json";
  EXPECT_EQ(read_trust(file), TrustState{}) << "missing";
  const TrustState state{true, {{"0.126.5-web.2", "2026-01-01"}, {"0.127.0-web.1", ""}}};
  ASSERT_TRUE(write_trust(file, state));
  EXPECT_EQ(read_trust(file), state);

  const struct {
    const char* text;
    TrustState expected;
  } cases[] = {
      {"", {}},
      {"not json", {}},
      {"[true]", {}},
      {R"({"signed_once":"yes","generated_at":[]})", {}},
      {R"({"signed_once":true,"generated_at":{"a":"1","b":2,"c":null}})", {true, {{"a", "1"}}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(atomic_replace(file, byte_view(c.text)));
    EXPECT_EQ(read_trust(file), c.expected) << c.text;
  }
}

TEST(TrustFile, VersionsAreKeyedTrimmedWithoutLeadingVs) {
  const struct {
    const char* text;
    const char* key;
  } cases[] = {{"0.126.5-web.2", "0.126.5-web.2"}, {" v0.126.5-web.2\n", "0.126.5-web.2"},
               {"vv1.2.3", "1.2.3"},               {"V1.2.3", "V1.2.3"}};
  for (const auto& c : cases) EXPECT_EQ(version_key(c.text), c.key) << '"' << c.text << '"';
}

}  // namespace
}  // namespace tessaline::frontend_cache
