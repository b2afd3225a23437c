/*
 * Tests parse_trusted_comment and trusted_comment_text on the minisign trusted-comment line the
 * updater reads. The line must hold exactly the keys timestamp, file and version, in that order
 * and joined by tabs. Well-formed texts must parse and survive a round trip, and every other form
 * must fail with its exact message. A signature file from the release tool must verify and yield
 * its fields.
 */
#include "support/trusted_comment.h"

#include <gtest/gtest.h>

#include "minisign_signer.h"
#include "support/minisign.h"

namespace tessaline {
namespace {

TEST(TrustedComment, ReadsTheThreeFields) {
  struct Case {
    std::string text;
    std::uint64_t timestamp;
    std::string file;
    std::string version;
  };
  // The cases reach both ends of the timestamp range, 0 and 2^64 - 1 = 18446744073709551615. They
  // also include a version with pre-release and build parts and a file name containing a space.
  const Case cases[] = {
      {testing::trusted_comment("tessaline-0.127.0", "0.127.0"), 1700000000, "tessaline-0.127.0", "0.127.0"},
      {"timestamp:0\tfile:t\tversion:1.0.0-rc.1+build.5", 0, "t", "1.0.0-rc.1+build.5"},
      {"timestamp:18446744073709551615\tfile:Tessaline Beta.bin\tversion:0.1.0", 18446744073709551615u,
       "Tessaline Beta.bin", "0.1.0"},
      // The name is the file's, whatever characters it has; ':' is not a separator after the key.
      {"timestamp:1\tfile:a:b\tversion:1.2.3", 1, "a:b", "1.2.3"},
  };
  for (const auto& c : cases) {
    const auto comment = parse_trusted_comment(c.text);
    ASSERT_TRUE(comment) << c.text << ": " << comment.error();
    EXPECT_EQ(comment->timestamp, c.timestamp) << c.text;
    EXPECT_EQ(comment->file, c.file) << c.text;
    EXPECT_EQ(comment->version.text(), c.version) << c.text;
    // Writing a parsed comment back out and parsing it again must give an equal value.
    const auto again = parse_trusted_comment(trusted_comment_text(*comment));
    ASSERT_TRUE(again) << c.text << ": " << again.error();
    EXPECT_TRUE(*again == *comment) << c.text;
  }
}

TEST(TrustedComment, RefusesEveryOtherForm) {
  // Only errors about a missing or misplaced key end with this description of the form; errors
  // about a bad value do not.
  const std::string form = ": it must be timestamp:<n>, file:<name> and version:<version>, separated by tabs";
  // Key order, lowercase key names and tab separators are all required. A space-separated line
  // fails on its file key, and a trailing tab counts as more text after the version, as a repeated
  // key does. 18446744073709551616 is one past the largest 64-bit value, so it is refused.
  const std::pair<std::string, std::string> cases[] = {
      // The form the tooling wrote before versions were bound: nothing says what is installed.
      {"timestamp:1700000000\tfile:tessaline", "the trusted comment names no version where one belongs" + form},
      {"", "the trusted comment names no timestamp where one belongs" + form},
      {"version:1.0.0\tfile:t\ttimestamp:1", "the trusted comment names no timestamp where one belongs" + form},
      {"timestamp:1\tversion:1.0.0\tfile:t", "the trusted comment names no file where one belongs" + form},
      {"timestamp:1 file:t version:1.0.0", "the trusted comment names no file where one belongs" + form},
      {"timestamp:1\tfile:t\tversion:1.0.0\t", "the trusted comment goes on after its version" + form},
      {"timestamp:1\tfile:t\tversion:1.0.0\tversion:9.9.9", "the trusted comment goes on after its version" + form},
      {"Timestamp:1\tfile:t\tversion:1.0.0", "the trusted comment names no timestamp where one belongs" + form},
      {"timestamp:1\tfile:t\tversions:1.0.0", "the trusted comment names no version where one belongs" + form},
      {"timestamp:\tfile:t\tversion:1.0.0", "the trusted comment's timestamp \"\" is not a number of seconds"},
      {"timestamp:-1\tfile:t\tversion:1.0.0", "the trusted comment's timestamp \"-1\" is not a number of seconds"},
      {"timestamp: 1\tfile:t\tversion:1.0.0", "the trusted comment's timestamp \" 1\" is not a number of seconds"},
      {"timestamp:1x\tfile:t\tversion:1.0.0", "the trusted comment's timestamp \"1x\" is not a number of seconds"},
      {"timestamp:18446744073709551616\tfile:t\tversion:1.0.0",
       "the trusted comment's timestamp \"18446744073709551616\" is not a number of seconds"},
      {"timestamp:1\tfile:\tversion:1.0.0", "the trusted comment's file name is empty"},
      {"timestamp:1\tfile:bin/tessaline\tversion:1.0.0",
       "the trusted comment's file \"bin/tessaline\" is a path, not a file name"},
      {"timestamp:1\tfile:t\tversion:", "the trusted comment's version \"\" is not a semantic version"},
      {"timestamp:1\tfile:t\tversion:v1.0.0", "the trusted comment's version \"v1.0.0\" is not a semantic version"},
      {"timestamp:1\tfile:t\tversion:1.0.0 ", "the trusted comment's version \"1.0.0 \" is not a semantic version"},
      {"timestamp:1\tfile:t\tversion:1.0", "the trusted comment's version \"1.0\" is not a semantic version"},
  };
  // Each text must fail, and its message is compared in full.
  for (const auto& [text, error] : cases) {
    const auto comment = parse_trusted_comment(text);
    ASSERT_FALSE(comment) << text;
    EXPECT_EQ(comment.error(), error) << text;
  }
}

// Made once with Debian's minisign 0.11 and a throw-away key, as the README says to sign:
//   minisign -S -m tessaline-0.127.0 -t "$(printf 'timestamp:%s\tfile:%s\tversion:%s' ...)"
// The tool's own files must verify and read as the updater reads them.
TEST(TrustedComment, ASignatureMadeByTheReleaseToolReadsAsSigned) {
  // A fixed public key and signature file, kept as the tool wrote them and read only through the
  // parsers.
  const auto key = parse_public_key_file(
      "untrusted comment: minisign public key 8ECF8203F3A407DA\n"
      "RWTaB6TzA4LPjrXqXZoYGGNgk27vx7gndC42Z9a90Xxo8WMVEuBnbXdc\n");
  ASSERT_TRUE(key) << key.error();
  const auto signature = parse_signature_file(
      "untrusted comment: signature from minisign secret key\n"
      "RUTaB6TzA4LPjkhFz5/eieDtiFUTpsilKzek/FHw7w1GOOVjz9tXNpvpKB73XdukzOLZ/I2HnarK9OPle+ojCrBm5q02AdAsag0=\n"
      "trusted comment: timestamp:1797412157\tfile:tessaline-0.127.0\tversion:0.127.0\n"
      "zS1LufzHqnga7kp9vtKZW9mc0DjsfzheKgaZ6slI6psM049oh8Q+3VxcwzC5E9/7bLjyRf29M1kHTISa9tFOCA==\n");
  ASSERT_TRUE(signature) << signature.error();
  // The signature covers exactly these bytes, trailing newline included.
  EXPECT_TRUE(verify(*key, *signature, byte_view("tessaline 0.127.0 package\n")));
  // trusted_comment holds the line without its "trusted comment: " label, as the field checks
  // below require.
  const auto comment = parse_trusted_comment(signature->trusted_comment);
  ASSERT_TRUE(comment) << comment.error();
  EXPECT_EQ(comment->timestamp, 1797412157u);
  EXPECT_EQ(comment->file, "tessaline-0.127.0");
  EXPECT_EQ(comment->version.text(), "0.127.0");
}

}  // namespace
}  // namespace tessaline
