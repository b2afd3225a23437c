// Fuzz target: the updater's release document, semantic versions, and minisign keys and
// signatures. The first byte picks what the rest is:
//   0  a release document: decoded without crashing; a decoded version writes out to text that
//      parses back to it
//   1  up to three versions, one per line: precedence is a strict order (reflexive,
//      antisymmetric, transitive), build metadata aside
//   2  a key file, a signature file and a message, split at NUL bytes: whatever verifies must
//      verify again when libsodium is given the pieces as a separate reader decodes them
//   3  a signature made here, with a key derived from the input, then changed as the input
//      says: the same check, and a signature left unchanged must be accepted
// In modes 2 and 3 the trusted comment is read as the updater reads it (its timestamp, file
// and version) and checked field by field against a split of the text at its tabs; in mode 0
// every package URL's file name is checked to be a name, never a path.
// Nothing here trusts the parsers under test to judge themselves: acceptance is rechecked with
// libsodium directly on bytes read by the reader below.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/updater/release.h"
#include "fuzz_check.h"
#include "support/minisign.h"
#include "support/semver.h"
#include "support/trusted_comment.h"

namespace {

using namespace tessaline::updater;
// Versions, keys, signatures and trusted comments live in support, beside the release document's
// reader here.
using namespace tessaline;
using tessaline::Bytes;
using tessaline::ByteView;

void violated(std::string_view what, std::string_view input) {
  fuzz_check::violated("updater_formats_fuzz", what, input);
}

ByteView bytes_of(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// ---- a second reader of the file formats, written from the format alone ----

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Padded standard Base64; the unused low bits of the last character are not looked at.
std::optional<Bytes> reference_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  Bytes out;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
      bits &= (1u << count) - 1;
    }
  }
  return out;
}

std::vector<std::string_view> reference_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

struct ReferenceKey {
  std::array<std::uint8_t, 8> id;
  std::array<std::uint8_t, 32> key;
};

std::optional<ReferenceKey> reference_key(std::string_view file) {
  const auto lines = reference_lines(file);
  if (lines.size() < 2) return std::nullopt;
  const auto raw = reference_base64(lines[1]);
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return std::nullopt;
  ReferenceKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

// Whether `file` is a signature by `key` over `message` by the format's own rules, with
// libsodium doing the checking.
bool reference_accepts(const ReferenceKey& key, std::string_view file, ByteView message) {
  const auto lines = reference_lines(file);
  if (lines.size() < 4) return false;
  const auto raw = reference_base64(lines[1]);
  const auto global = reference_base64(lines[3]);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!raw || raw->size() != 74 || !global || global->size() != 64 || lines[2].substr(0, kTrusted.size()) != kTrusted) {
    return false;
  }
  const bool prehashed = (*raw)[0] == 'E' && (*raw)[1] == 'D';
  const bool pure = (*raw)[0] == 'E' && (*raw)[1] == 'd';
  if ((!prehashed && !pure) || !std::equal(key.id.begin(), key.id.end(), raw->begin() + 2)) return false;
  const std::uint8_t* signature = raw->data() + 10;
  std::array<std::uint8_t, 64> hash{};
  static const std::uint8_t kNothing = 0;
  const std::uint8_t* data = message.empty() ? &kNothing : message.data();
  if (prehashed) crypto_generichash(hash.data(), hash.size(), data, message.size(), nullptr, 0);
  const bool file_ok = prehashed ? crypto_sign_verify_detached(signature, hash.data(), hash.size(), key.key.data()) == 0
                                 : crypto_sign_verify_detached(signature, data, message.size(), key.key.data()) == 0;
  Bytes signed_part(signature, signature + 64);
  const std::string_view comment = lines[2].substr(kTrusted.size());
  signed_part.insert(signed_part.end(), comment.begin(), comment.end());
  return file_ok &&
         crypto_sign_verify_detached(global->data(), signed_part.data(), signed_part.size(), key.key.data()) == 0;
}

std::string base64(ByteView bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// A trusted comment that the updater reads must be, field by field, what its text says.
void check_trusted_comment(std::string_view text, std::string_view input) {
  const auto comment = parse_trusted_comment(text);
  if (!comment) return;
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (auto tab = text.find('\t'); tab != std::string_view::npos; tab = text.find('\t', start)) {
    fields.push_back(text.substr(start, tab - start));
    start = tab + 1;
  }
  fields.push_back(text.substr(start));
  if (fields.size() != 3) violated("a trusted comment without exactly three fields was read", input);
  const auto value = [&](std::size_t i, std::string_view key) -> std::string_view {
    if (fields.size() <= i || fields[i].substr(0, key.size()) != key) {
      violated("a trusted comment field is out of place", input);
      return {};
    }
    return fields[i].substr(key.size());
  };
  const std::string_view timestamp = value(0, "timestamp:");
  std::uint64_t number = 0;
  for (const char c : timestamp) {
    if (c < '0' || c > '9') violated("a timestamp with a character that is no digit was read", input);
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (timestamp.empty() || number != comment->timestamp) violated("the timestamp is not its text's", input);
  const std::string_view file = value(1, "file:");
  if (file != comment->file || file.empty() || file.find('/') != std::string_view::npos) {
    violated("the file is not its text's, or not a file name", input);
  }
  if (SemVer::parse(value(2, "version:")) != comment->version) violated("the version is not its text's", input);
  const auto again = parse_trusted_comment(trusted_comment_text(*comment));
  if (!again || !(*again == *comment)) violated("a trusted comment does not read back from its text", input);
}

// ---- the modes ----

void release_document(std::string_view text, std::string_view input) {
  const auto release = parse_release(text);
  if (!release) return;
  if (SemVer::parse(release->version_text) != release->version) violated("the version is not its text's", input);
  if (release->version.text() != release->version_text) violated("the version does not write back as its text", input);
  for (const auto& [name, package] : release->platforms) {
    if (release->package(name) != &package) violated("a platform's package is not found by its name", input);
    if (const auto file = package_file_name(package.url)) {
      if (file->empty() || file->find('/') != std::string::npos || file->find('\0') != std::string::npos) {
        violated("a package URL gave a file name that is a path or none", input);
      }
    }
  }
}

void versions(std::string_view text, std::string_view input) {
  std::vector<SemVer> parsed;
  for (const auto line : reference_lines(text)) {
    if (parsed.size() == 3) break;
    if (auto v = SemVer::parse(line)) {
      if (SemVer::parse(v->text()) != v) violated("a version does not parse back from its text", input);
      parsed.push_back(*v);
    }
  }
  for (const auto& a : parsed) {
    if (compare_precedence(a, a) != 0) violated("a version is not equal to itself", input);
    for (const auto& b : parsed) {
      const auto ab = compare_precedence(a, b);
      const auto ba = compare_precedence(b, a);
      if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0)) violated("precedence is not antisymmetric", input);
      if (ab == 0 && (a.major != b.major || a.minor != b.minor || a.patch != b.patch || a.prerelease != b.prerelease)) {
        violated("different versions have equal precedence", input);
      }
      for (const auto& c : parsed) {
        if (ab < 0 && compare_precedence(b, c) < 0 && compare_precedence(a, c) >= 0) {
          violated("precedence is not transitive", input);
        }
      }
    }
  }
}

void raw_signature(std::string_view text, std::string_view input) {
  const auto first = text.find('\0');
  const auto second = first == std::string_view::npos ? first : text.find('\0', first + 1);
  if (second == std::string_view::npos) {
    (void)parse_public_key_base64(text);
    (void)parse_signature_base64(text);
    return;
  }
  const std::string_view key_file = text.substr(0, first);
  const std::string_view signature_file = text.substr(first + 1, second - first - 1);
  const ByteView message = bytes_of(text.substr(second + 1));
  const auto key = parse_public_key_file(key_file);
  const auto signature = parse_signature_file(signature_file);
  if (signature) check_trusted_comment(signature->trusted_comment, input);
  if (!key || !signature || !verify(*key, *signature, message)) return;
  const auto reference = reference_key(key_file);
  if (!reference || !reference_accepts(*reference, signature_file, message)) {
    violated("a signature was accepted whose bytes, read by the format alone, do not verify", input);
  }
}

struct TestKey {
  ReferenceKey key;
  std::array<std::uint8_t, 64> secret;
  std::string file;
};

// A key pair derived from the input, so that a saved input reproduces its run exactly; no key
// is written down anywhere, and none is trusted by anything.
TestKey test_key(std::string_view input) {
  if (sodium_init() < 0) std::abort();
  TestKey k;
  std::array<std::uint8_t, crypto_sign_SEEDBYTES + 8> derived{};
  static const std::uint8_t kNothing = 0;
  crypto_generichash(derived.data(), derived.size(), input.empty() ? &kNothing : bytes_of(input).data(), input.size(),
                     nullptr, 0);
  crypto_sign_seed_keypair(k.key.key.data(), k.secret.data(), derived.data());
  std::copy(derived.end() - 8, derived.end(), k.key.id.begin());
  Bytes line{'E', 'd'};
  line.insert(line.end(), k.key.id.begin(), k.key.id.end());
  line.insert(line.end(), k.key.key.begin(), k.key.key.end());
  k.file = "untrusted comment: test key\n" + base64(line) + "\n";
  return k;
}

std::array<std::uint8_t, 64> sign(ByteView message, const TestKey& key) {
  std::array<std::uint8_t, 64> out{};
  static const std::uint8_t kNothing = 0;
  crypto_sign_detached(out.data(), nullptr, message.empty() ? &kNothing : message.data(), message.size(),
                       key.secret.data());
  return out;
}

// Layout: flags, comment length, comment, mutation count, mutations (position low, position
// high, xor), message. Flags: 1 "Ed" instead of "ED", 2 CRLF line ends, 4 no final line end,
// 8 the message changed after signing.
void made_signature(std::string_view text, std::string_view input) {
  std::size_t at = 0;
  const auto next = [&]() -> std::uint8_t { return at < text.size() ? static_cast<std::uint8_t>(text[at++]) : 0; };
  const std::uint8_t flags = next();
  const std::size_t comment_length = next();
  std::string comment(text.substr(std::min(at, text.size()), comment_length));
  at += comment_length;
  for (char& c : comment) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const std::size_t mutation_count = next() % 8;
  std::vector<std::array<std::uint8_t, 3>> mutations;
  for (std::size_t i = 0; i < mutation_count; ++i) mutations.push_back({next(), next(), next()});
  std::string message(text.substr(std::min(at, text.size())));

  const TestKey key = test_key(input);
  const bool pure = (flags & 1) != 0;
  std::array<std::uint8_t, 64> hash{};
  if (!pure) {
    static const std::uint8_t kNothing = 0;
    const ByteView m = bytes_of(message);
    crypto_generichash(hash.data(), hash.size(), m.empty() ? &kNothing : m.data(), m.size(), nullptr, 0);
  }
  const auto signature = sign(pure ? bytes_of(message) : ByteView(hash), key);
  Bytes line{'E', static_cast<std::uint8_t>(pure ? 'd' : 'D')};
  line.insert(line.end(), key.key.id.begin(), key.key.id.end());
  line.insert(line.end(), signature.begin(), signature.end());
  Bytes global_input(signature.begin(), signature.end());
  global_input.insert(global_input.end(), comment.begin(), comment.end());
  const auto global = sign(global_input, key);
  const std::string end = (flags & 2) != 0 ? "\r\n" : "\n";
  std::string file = "untrusted comment: made by the fuzzer" + end + base64(line) + end +
                     "trusted comment: " + comment + end + base64(global) + ((flags & 4) != 0 ? "" : end);

  for (const auto& [low, high, x] : mutations) {
    if (file.empty()) break;
    const std::size_t position = (static_cast<std::size_t>(high) << 8 | low) % file.size();
    if (x == 0) {
      file.erase(position, 1);
    } else {
      file[position] = static_cast<char>(file[position] ^ x);
    }
  }
  if ((flags & 8) != 0) {
    if (message.empty()) {
      message.push_back('x');
    } else {
      message.back() = static_cast<char>(message.back() ^ 1);
    }
  }

  check_trusted_comment(comment, input);
  const auto parsed_key = parse_public_key_file(key.file);
  if (!parsed_key) violated("the test key does not parse: " + parsed_key.error(), input);
  const auto parsed = parse_signature_file(file);
  const auto from_base64 = parse_signature_base64(base64(bytes_of(file)));
  if (parsed.has_value() != from_base64.has_value()) violated("the Base64 form reads differently", input);
  const bool accepted = parsed && verify(*parsed_key, *parsed, bytes_of(message)).has_value();
  if (accepted && !reference_accepts(key.key, file, bytes_of(message))) {
    violated("a changed signature was accepted whose bytes, read by the format alone, do not verify:\n" + file, input);
  }
  if (!accepted && mutations.empty() && (flags & 8) == 0) {
    violated("an unchanged signature was refused: " +
                 (parsed ? verify(*parsed_key, *parsed, bytes_of(message)).error() : parsed.error()),
             input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const std::string_view rest = input.substr(1);
  switch (static_cast<std::uint8_t>(input[0]) % 4) {
    case 0:
      release_document(rest, input);
      break;
    case 1:
      versions(rest, input);
      break;
    case 2:
      raw_signature(rest, input);
      break;
    default:
      made_signature(rest, input);
      break;
  }
  return 0;
}
