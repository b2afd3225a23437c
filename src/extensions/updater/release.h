// The release document at "/tessaline-releases/latest.json" on the release server: the newest
// application version, its notes and date, and per platform the package to download and its
// minisign signature.
//
//   {"version": "0.127.0", "notes": "...", "pub_date": "2025-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64 of the .minisig file>"}}}
//
// Decoding is strict about types: "version" is a string holding a semantic version, "notes" and
// "pub_date" are strings when present (null counts as absent), "platforms" is an object whose
// every entry is an object with string "url" and "signature". Other keys are ignored. Pure
// functions; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"
#include "support/semver.h"

namespace tessaline::updater {

struct ReleasePackage {
  std::string url;
  // Base64 of the minisign signature file, as the document gives it; empty when the document
  // offers none, which no install accepts.
  std::string signature;
};

struct Release {
  SemVer version;
  std::string version_text;  // as the document spells it
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::map<std::string, ReleasePackage, std::less<>> platforms;

  // The package of `platform` ("linux-x86_64"); nothing when the release has none.
  const ReleasePackage* package(std::string_view platform) const;
};

// The document from its JSON text; the error says which key is wrong and how, as in
// "\"version\" must be a string" or "\"platforms\".\"linux-x86_64\".\"url\" is missing".
Result<Release> parse_release(std::string_view json_text);

// The name of the file a package URL points at, as its signature's trusted comment must name
// it: the last segment of the URL's path (query and fragment aside), percent-decoded. Nothing
// when the path is empty or ends with '/', or when the segment has a broken escape or decodes
// to a text with '/' or NUL in it.
std::optional<std::string> package_file_name(std::string_view url);

// The key of this build's platform in "platforms": the operating system and the processor,
// "linux-x86_64" on 64-bit x86 Linux ("linux-aarch64", "linux-i686", "linux-armv7" elsewhere).
std::string_view current_platform_key();

}  // namespace tessaline::updater
