/*
 * Exercises the minisign parsing and verification functions against files written by TestSigner,
 * whose keys are made afresh on each run. Key and signature files are checked for their accepted
 * line ends and for each rejection with its exact error text. Verification is checked for both
 * algorithms, then for every kind of mismatch (message, key, key id, algorithm bytes, trusted
 * comment, second signature), also through verify_trusted_comment alone. A PrehashState fed in
 * arbitrary pieces must verify "ED" signatures as the whole file does, and key ids must print as
 * little-endian hex.
 */
#include "support/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "minisign_signer.h"
#include "test_support.h"

namespace tessaline {
namespace {

using tessaline::testing::shown;
using testing::base64;
using testing::TestSigner;

// A trusted comment as the release tooling writes it.
constexpr const char* kComment = "timestamp:1\tfile:tessaline-0.127.0\tversion:0.127.0";

// Replaces the first `from` in `text` (which must hold it) by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // A missing pattern is reported through the expectation but the text is returned unchanged, so
  // the remaining cases still run.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // Only the first occurrence changes: replacing "version:0.127.0" leaves nothing else in the file
  // touched.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The file's lines, with their line ends.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

TEST(MinisignPublicKey, TheShippedSettingIsAKeyFile) {
  // The setting comes from the build as a macro, a Base64 string of a whole key file.
  const std::string setting = TESSALINE_UPDATER_PUBKEY;
  // A key file laid out as public_key_file writes it is 113 bytes: a 56-character comment line and
  // a 56-character key line, each with its newline; Base64 of 113 bytes is 38 groups of 4, which
  // is 152 characters.
  EXPECT_EQ(setting.size(), 152u);
  const auto key = parse_public_key_base64(setting);
  ASSERT_TRUE(key) << key.error();
  // The id its own untrusted comment shows.
  EXPECT_EQ(key_id_text(key->key_id), "F9E68B682E26962E");
}

TEST(MinisignPublicKey, ReadsTheFileWithTheLineEndsToolsWrite) {
  const TestSigner signer;
  const std::string file = signer.public_key_file();
  std::string crlf;
  // Each line drops its '\n' and gets "\r\n" in its place.
  for (const auto& line : lines_of(file)) crlf += line.substr(0, line.size() - 1) + "\r\n";
  // Four forms: as written, without the final newline, with trailing blank lines, and with CRLF
  // endings; each must give the signer's key id.
  for (const std::string& text : {file, file.substr(0, file.size() - 1), file + "\n\n", crlf}) {
    const auto key = parse_public_key_file(text);
    ASSERT_TRUE(key) << shown(text) << ": " << key.error();
    EXPECT_EQ(key->key_id, signer.key_id()) << shown(text);
  }
  EXPECT_TRUE(parse_public_key_base64(signer.public_key_base64()));
}

TEST(MinisignPublicKey, RefusesFilesThatAreNotAKey) {
  const TestSigner signer;
  const std::string file = signer.public_key_file();
  // The second line without its newline, 56 Base64 characters holding the 42 key bytes.
  const std::string key_line = lines_of(file)[1].substr(0, lines_of(file)[1].size() - 1);
  // Right length for a key, but its algorithm bytes are "ED", so only the algorithm check can
  // reject it.
  Bytes raw(42, 0x11);
  raw[0] = 'E';
  raw[1] = 'D';  // the signature algorithm of a prehashed signature, not a key's
  // Cases run from the line count through the comment prefix, Base64, byte count and algorithm to
  // text left after the key; each text fails at exactly one of these checks.
  const std::pair<std::string, std::string> cases[] = {
      {"", "the public key file has 1 line, not 2"},
      {"untrusted comment: x", "the public key file has 1 line, not 2"},
      {"untrusted comment: x\n", "the public key holds 0 bytes, not 42"},
      {key_line + "\n", "the public key file does not start with \"untrusted comment: \""},
      {"trusted comment: x\n" + key_line + "\n", "the public key file does not start with \"untrusted comment: \""},
      {"untrusted comment: x\n" + key_line.substr(0, 41) + "\n", "the public key is not valid Base64"},
      {"untrusted comment: x\n" + key_line + "=\n", "the public key is not valid Base64"},
      {"untrusted comment: x\n " + key_line + "\n", "the public key is not valid Base64"},
      {"untrusted comment: x\n" + base64(Bytes(41, 1)) + "\n", "the public key holds 41 bytes, not 42"},
      {"untrusted comment: x\n" + base64(raw) + "\n", "the public key is not an Ed25519 minisign key"},
      {file + "more\n", "the public key file has text after its 2 lines"},
  };
  for (const auto& [text, error] : cases) {
    const auto key = parse_public_key_file(text);
    ASSERT_FALSE(key) << shown(text);
    EXPECT_EQ(key.error(), error) << shown(text);
  }

  // Bytes from 0x80 up are not Base64, even where a decoder might take them for '/' (the
  // shipped key's line has a '/' to stand in for).
  std::string shipped(152, '\0');
  std::size_t length = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(shipped.data()), shipped.size(),
                              TESSALINE_UPDATER_PUBKEY, 152, nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  shipped.resize(length);
  // The decoded setting must parse as is, so a failure below comes only from the one replaced
  // byte.
  ASSERT_TRUE(parse_public_key_file(shipped));
  for (const char high : {'\x80', '\xaf', '\xff'}) {
    std::string text = shipped;
    // The search starts after the first newline, so the '/' replaced is one in the key line, not
    // in the comment.
    text[text.find('/', text.find('\n'))] = high;
    const auto key = parse_public_key_file(text);
    ASSERT_FALSE(key) << shown(text);
    EXPECT_EQ(key.error(), "the public key is not valid Base64") << shown(text);
  }
  // The setting is Base64 of the file, strictly.
  for (const std::string& setting :
       {signer.public_key_base64() + "\n", std::string("not base64!"), signer.public_key_file()}) {
    const auto key = parse_public_key_base64(setting);
    ASSERT_FALSE(key) << shown(setting);
    EXPECT_EQ(key.error(), "the public key setting is not valid Base64") << shown(setting);
  }
}

TEST(MinisignSignature, RefusesFilesThatAreNotASignature) {
  const TestSigner signer;
  const std::string file = signer.signature_file(byte_view("package"));
  const auto lines = lines_of(file);
  // 74 bytes, the length of a signature line, with an algorithm byte 'x' that is neither form.
  Bytes unknown_algorithm(74, 0x22);
  unknown_algorithm[0] = 'E';
  unknown_algorithm[1] = 'x';
  // Each case changes one line of a valid file: a dropped final newline, a wrong first line, a
  // non-Base64 second line, a short or wrong-algorithm signature, "trusted comment:" without its
  // space, a short or empty fourth line, and an extra line.
  const std::pair<std::string, std::string> cases[] = {
      {lines[0] + lines[1] + lines[2].substr(0, lines[2].size() - 1), "the signature file has 3 lines, not 4"},
      {"comment: x\n" + lines[1] + lines[2] + lines[3],
       "the signature file does not start with \"untrusted comment: \""},
      {lines[0] + "untrusted comment: x\n" + lines[2] + lines[3], "the signature is not valid Base64"},
      {lines[0] + base64(Bytes(73, 1)) + "\n" + lines[2] + lines[3], "the signature holds 73 bytes, not 74"},
      {lines[0] + base64(unknown_algorithm) + "\n" + lines[2] + lines[3],
       "the signature's algorithm is neither \"Ed\" nor \"ED\""},
      {lines[0] + lines[1] + "trusted comment:x\n" + lines[3],
       "the signature file's third line is not a trusted comment"},
      {lines[0] + lines[1] + lines[2] + base64(Bytes(63, 1)) + "\n", "the global signature holds 63 bytes, not 64"},
      {lines[0] + lines[1] + lines[2] + "\n", "the global signature holds 0 bytes, not 64"},
      {file + lines[3], "the signature file has text after its 4 lines"},
  };
  for (const auto& [text, error] : cases) {
    const auto signature = parse_signature_file(text);
    ASSERT_FALSE(signature) << shown(text);
    EXPECT_EQ(signature.error(), error) << shown(text);
  }
  // Raw file text given where Base64 of the file is expected fails at the outer decoding.
  const auto not_base64 = parse_signature_base64(file);
  ASSERT_FALSE(not_base64);
  EXPECT_EQ(not_base64.error(), "the signature is not valid Base64");
}

TEST(MinisignSignature, VerifiesBothAlgorithmsAndKeepsTheTrustedComment) {
  const TestSigner signer;
  const auto key = parse_public_key_file(signer.public_key_file());
  ASSERT_TRUE(key) << key.error();
  // 70000 extra bytes make the message large enough to matter to the prehashed path.
  const std::string message = "the package\0with a NUL" + std::string(70000, 'x');
  // Each algorithm with its two-byte name, used only to label failure messages.
  const std::pair<SignatureAlgorithm, const char*> algorithms[] = {{SignatureAlgorithm::prehashed, "ED"},
                                                                   {SignatureAlgorithm::pure, "Ed"}};
  for (const auto& [algorithm, name] : algorithms) {
    const auto signature =
        parse_signature_file(signer.signature_file(byte_view(message), {algorithm, kComment}));
    ASSERT_TRUE(signature) << name << ": " << signature.error();
    EXPECT_EQ(signature->algorithm, algorithm) << name;
    EXPECT_EQ(signature->trusted_comment, kComment) << name;
    EXPECT_TRUE(verify(*key, *signature, byte_view(message))) << name;
  }
  // An empty file can be signed too.
  const auto empty = parse_signature_file(signer.signature_file({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(verify(*key, *empty, {}));
}

TEST(MinisignSignature, AnythingButTheSignedFileByTheTrustedKeyFails) {
  const TestSigner signer;
  const auto key = parse_public_key_file(signer.public_key_file());
  ASSERT_TRUE(key) << key.error();
  const std::string message = "tessaline 0.127.0";
  const TestSigner stranger;
  // Same key id as signer but a different key pair, so the key id check passes and only the
  // signature check can reject it.
  const TestSigner forger(signer.key_id());

  struct Case {
    const char* name;
    std::string signature_file;
    std::string message;
    std::string error;
    // Whether the trusted comment alone verifies (verify_trusted_comment), the file aside.
    bool comment_verifies;
  };
  for (const auto algorithm : {SignatureAlgorithm::prehashed, SignatureAlgorithm::pure}) {
    const TestSigner::Options options{algorithm, kComment};
    const std::string good = signer.signature_file(byte_view(message), options);
    const auto lines = lines_of(good);
    // The signature line with its algorithm swapped: the same bytes read as the other algorithm.
    const auto raw_line = [&] {
      std::string line = lines[1].substr(0, lines[1].size() - 1);
      Bytes bytes(74);
      std::size_t length = 0;
      EXPECT_EQ(sodium_base642bin(bytes.data(), bytes.size(), line.data(), line.size(), nullptr, &length, nullptr,
                                  sodium_base64_VARIANT_ORIGINAL),
                0);
      bytes[1] = bytes[1] == 'D' ? 'd' : 'D';
      return base64(bytes) + "\n";
    }();
    // The fourth line of the stranger's file, with its newline, ready to stand in for the signer's
    // fourth line.
    const std::string stranger_global = lines_of(stranger.signature_file(byte_view(message), options))[3];
    // A changed message leaves the second signature valid (comment_verifies true); a different key
    // or a changed comment breaks it.
    const Case cases[] = {
        {"another message", good, "tessaline 0.127.1", "the signature does not match the file", true},
        {"a truncated message", good, message.substr(0, message.size() - 1), "the signature does not match the file",
         true},
        {"a longer message", good, message + "\n", "the signature does not match the file", true},
        {"another key", stranger.signature_file(byte_view(message), options), message,
         "the signature is by key " + key_id_text(stranger.key_id()) + ", not by the trusted key " +
             key_id_text(signer.key_id()),
         false},
        {"another key under the trusted id", forger.signature_file(byte_view(message), options), message,
         "the signature does not match the file", false},
        // The global signature covers the signature bytes and the comment, not the algorithm.
        {"the algorithm swapped", lines[0] + raw_line + lines[2] + lines[3], message,
         "the signature does not match the file", true},
        {"a changed trusted comment", replaced(good, "version:0.127.0", "version:9.9.9"), message,
         "the signature's trusted comment does not verify", false},
        {"a removed trusted comment", replaced(good, kComment, ""), message,
         "the signature's trusted comment does not verify", false},
        {"a global signature by another key", lines[0] + lines[1] + lines[2] + stranger_global, message,
         "the signature's trusted comment does not verify", false},
    };
    for (const auto& c : cases) {
      const auto signature = parse_signature_file(c.signature_file);
      ASSERT_TRUE(signature) << c.name << ": " << signature.error();
      const auto verified = verify(*key, *signature, byte_view(c.message));
      // The label shows which algorithm the failing pass used: pure prints as "Ed", prehashed as
      // "ED".
      ASSERT_FALSE(verified) << c.name << (algorithm == SignatureAlgorithm::pure ? " (Ed)" : " (ED)");
      EXPECT_EQ(verified.error(), c.error) << c.name;
      const auto comment = verify_trusted_comment(*key, *signature);
      EXPECT_EQ(comment.has_value(), c.comment_verifies) << c.name;
      // Error texts are compared only where the comment check fails for the same cause as the full
      // check: key-id and trusted-comment faults; for the same-id key the full check reports the
      // message mismatch while the comment check fails on its own signature.
      if (!comment && !c.comment_verifies && c.error != "the signature does not match the file") {
        EXPECT_EQ(comment.error(), c.error) << c.name << ": the same fault, the same text";
      }
    }
  }
}

// A download is hashed piece by piece as it arrives; however it is cut, the hash verifies an
// "ED" signature exactly as the whole file does, and fails the same way.
TEST(MinisignSignature, AHashFedInPiecesVerifiesAsTheWholeFileDoes) {
  const TestSigner signer;
  const auto key = parse_public_key_file(signer.public_key_file());
  ASSERT_TRUE(key) << key.error();
  const std::string message = "the package\0with a NUL" + std::string(70000, 'x') + "end";
  // Cuts are ascending offsets; each piece runs from the previous cut to the next, and the rest
  // after the last cut. With {1}, the pieces are byte 0 and then bytes 1 to the end; a repeated
  // cut gives an empty piece.
  const auto hash_in_pieces = [](std::string_view text, std::vector<std::size_t> cuts) {
    PrehashState state;
    std::size_t at = 0;
    for (const std::size_t cut : cuts) {
      state.update(byte_view(text.substr(at, cut - at)));
      at = cut;
    }
    state.update(byte_view(text.substr(at)));
    return state.finish();
  };
  // Default options, so this is a prehashed "ED" signature.
  const auto ed = parse_signature_file(signer.signature_file(byte_view(message)));
  ASSERT_TRUE(ed) << ed.error();
  const std::pair<const char*, std::vector<std::size_t>> cuttings[] = {
      {"whole", {}},
      {"a byte, then the rest", {1}},
      {"empty pieces between", {0, 0, 10, 10, 16384, 16384}},
      {"16 KiB pieces", {16384, 32768, 49152, 65536}},
      {"all but the last byte", {message.size() - 1}},
  };
  for (const auto& [name, cuts] : cuttings) {
    EXPECT_TRUE(verify_prehashed(*key, *ed, hash_in_pieces(message, cuts))) << name;
  }

  std::string changed = message;
  // Offset 40000 lies in the second piece of the {16384} cutting, so a change away from the first
  // piece must still be caught.
  changed[40000] = 'y';
  const auto wrong = verify_prehashed(*key, *ed, hash_in_pieces(changed, {16384}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "the signature does not match the file");

  // A pure "Ed" signature: a hash alone cannot verify it, so verify_prehashed must refuse rather
  // than compare.
  const auto pure = parse_signature_file(signer.signature_file(byte_view(message), {SignatureAlgorithm::pure, "t"}));
  ASSERT_TRUE(pure);
  const auto refused = verify_prehashed(*key, *pure, hash_in_pieces(message, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the signature is over the whole file, not over its hash");

  const TestSigner stranger;
  const auto foreign = parse_signature_file(stranger.signature_file(byte_view(message)));
  ASSERT_TRUE(foreign);
  // The key id check comes before any signature check, so a stranger's file names both ids.
  const auto untrusted = verify_prehashed(*key, *foreign, hash_in_pieces(message, {}));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), "the signature is by key " + key_id_text(stranger.key_id()) +
                                   ", not by the trusted key " + key_id_text(signer.key_id()));

  const auto empty = parse_signature_file(signer.signature_file({}));
  ASSERT_TRUE(empty);
  // The hash of no bytes at all must match the signature of an empty file.
  EXPECT_TRUE(verify_prehashed(*key, *empty, PrehashState().finish())) << "an empty file";
}

TEST(MinisignKeyId, ReadsAsALittleEndianNumber) {
  // The eight id bytes are read least significant first and printed as 16 upper-case hex digits:
  // 2e 96 … f9 read back to front gives F9E6…962E, and a 1 in the first byte is the number 1.
  EXPECT_EQ(key_id_text({0x2e, 0x96, 0x26, 0x2e, 0x68, 0x8b, 0xe6, 0xf9}), "F9E68B682E26962E");
  EXPECT_EQ(key_id_text({1, 0, 0, 0, 0, 0, 0, 0}), "0000000000000001");
}

}  // namespace
}  // namespace tessaline
