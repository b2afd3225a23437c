// Helpers shared by the frontend cache tests: readable values in failure messages.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "frontend_cache/records.h"
#include "frontend_cache/version.h"
#include "test_support.h"

namespace tessaline::frontend_cache {

using testing::shown;

// An optional string prints as its text through the string_view overload, or as the bare word
// absent when it has no value, so a failure message tells a missing key apart from an empty
// string.
inline std::string shown(const std::optional<std::string>& text) { return text ? shown(std::string_view(*text)) : "absent"; }
inline std::string shown(const std::string& text) { return shown(std::string_view(text)); }

// gtest finds these PrintTo overloads by argument-dependent lookup in this namespace and uses them
// for values in failed expectations; a version prints as major.minor.patch, for example 0.126.5.
inline void PrintTo(const WebVersion& v, std::ostream* os) { *os << v.major << '.' << v.minor << '.' << v.patch; }

// file_size has no shown() overload, so a present value is written with std::to_string and an
// absent one as absent, like the string fields.
inline void PrintTo(const FrontendManifest& m, std::ostream* os) {
  *os << "{schema_version " << m.schema_version << ", version " << shown(m.version) << ", min_app_version "
      << shown(m.min_app_version) << ", download_url " << shown(m.download_url) << ", sha256 " << shown(m.sha256)
      << ", source_commit " << shown(m.source_commit) << ", file_size "
      << (m.file_size ? std::to_string(*m.file_size) : "absent") << ", generated_at " << shown(m.generated_at) << "}";
}

inline void PrintTo(const ActiveVersion& r, std::ostream* os) {
  *os << "{version " << shown(r.version) << ", min_app_version " << shown(r.min_app_version) << ", source_commit "
      << shown(r.source_commit) << ", sha256 " << shown(r.sha256) << ", generated_at " << shown(r.generated_at)
      << "}";
}

}  // namespace tessaline::frontend_cache
