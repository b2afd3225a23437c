// The JSON side of the cache's formats: the release manifest and the two record files.
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "frontend_cache/records.h"
#include "support/json.h"
#include "support/utf8.h"

namespace tessaline::frontend_cache {

namespace {

using Parsed = nlohmann::json;

// RFC 8259 has no byte-order mark in JSON text, but the reader skips one by default: refused
// here so that both documents are read exactly as JSON.
bool starts_with_bom(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

// What a value is, in an error text: the number itself where its value is the problem.
std::string describe(const Parsed& value) {
  switch (value.type()) {
    case Parsed::value_t::null:
      return "null";
    case Parsed::value_t::boolean:
      return "a boolean";
    case Parsed::value_t::string:
      return "a string";
    case Parsed::value_t::array:
      return "an array";
    case Parsed::value_t::object:
      return "an object";
    default:
      return "the number " + value.dump();
  }
}

std::string key_error(std::string_view key, std::string_view expected, const Parsed& found) {
  return "key \"" + std::string(key) + "\": expected " + std::string(expected) + ", got " + describe(found);
}

// An integer in 0..max, written as a JSON integer: 1.0 and 1e0 are fractions to this reader,
// and "-0" is the integer 0.
std::optional<std::uint64_t> whole_number(const Parsed& value, std::uint64_t max) {
  std::uint64_t number = 0;
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    const auto signed_number = value.get<std::int64_t>();
    if (signed_number < 0) return std::nullopt;
    number = static_cast<std::uint64_t>(signed_number);
  } else {
    return std::nullopt;
  }
  if (number > max) return std::nullopt;
  return number;
}

Result<std::string> required_string(const Parsed& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return Err("missing key \"" + std::string(key) + "\"");
  if (!it->is_string()) return Err(key_error(key, "a string", *it));
  return it->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const Parsed& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return Err(key_error(key, "a string or null", *it));
  return std::optional<std::string>(it->get<std::string>());
}

// Parses `json` as one JSON object, or says why not.
Result<Parsed> parse_object(std::string_view json) {
  if (starts_with_bom(json)) return Err("a byte-order mark is not JSON");
  // The reader takes a NUL byte for the end of the text and would ignore what follows it.
  if (json.find('\0') != std::string_view::npos) return Err("a NUL byte is not JSON");
  Parsed parsed;
  try {
    parsed = Parsed::parse(json);
  } catch (const nlohmann::json::exception& error) {
    return Err(json_error_text(error));
  }
  if (!parsed.is_object()) return Err("expected a JSON object, got " + describe(parsed));
  return parsed;
}

}  // namespace

Result<FrontendManifest> decode_manifest(std::string_view json) {
  auto parsed = parse_object(json);
  if (!parsed) return Err(parsed.error());
  const Parsed& object = *parsed;
  FrontendManifest manifest;

  if (const auto it = object.find("schema_version"); it != object.end()) {
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    const auto number = whole_number(*it, kMax);
    if (!number) return Err(key_error("schema_version", "an integer from 0 to 4294967295", *it));
    manifest.schema_version = static_cast<std::uint32_t>(*number);
  }
  // In the order of the format's table, so that the first wrong key is the one named.
  auto version = required_string(object, "version");
  if (!version) return Err(version.error());
  manifest.version = std::move(*version);
  auto min_app_version = optional_string(object, "min_app_version");
  if (!min_app_version) return Err(min_app_version.error());
  manifest.min_app_version = std::move(*min_app_version);
  auto download_url = required_string(object, "download_url");
  if (!download_url) return Err(download_url.error());
  manifest.download_url = std::move(*download_url);
  auto sha256 = required_string(object, "sha256");
  if (!sha256) return Err(sha256.error());
  manifest.sha256 = std::move(*sha256);
  auto source_commit = optional_string(object, "source_commit");
  if (!source_commit) return Err(source_commit.error());
  manifest.source_commit = std::move(*source_commit);
  if (const auto it = object.find("file_size"); it != object.end() && !it->is_null()) {
    const auto number = whole_number(*it, std::numeric_limits<std::uint64_t>::max());
    if (!number) return Err(key_error("file_size", "an integer from 0 to 18446744073709551615 or null", *it));
    manifest.file_size = *number;
  }
  auto generated_at = optional_string(object, "generated_at");
  if (!generated_at) return Err(generated_at.error());
  manifest.generated_at = std::move(*generated_at);
  return manifest;
}

std::optional<ActiveVersion> decode_record(std::string_view json) {
  // The reader checks UTF-8 only inside strings; a record must be UTF-8 as a whole.
  if (!utf8::valid(json)) return std::nullopt;
  const auto parsed = parse_object(json);
  if (!parsed) return std::nullopt;
  const Parsed& object = *parsed;

  ActiveVersion record;
  auto version = required_string(object, "version");
  if (!version) return std::nullopt;
  record.version = std::move(*version);
  const std::pair<const char*, std::optional<std::string>*> optional_keys[] = {
      {"min_app_version", &record.min_app_version},
      {"source_commit", &record.source_commit},
      {"sha256", &record.sha256},
      {"generated_at", &record.generated_at},
  };
  for (const auto& [key, field] : optional_keys) {
    auto value = optional_string(object, key);
    if (!value) return std::nullopt;
    *field = std::move(*value);
  }
  return record;
}

std::string encode_record(const ActiveVersion& record) {
  const auto text_or_null = [](const std::optional<std::string>& value) -> Json {
    return value ? Json(*value) : Json(nullptr);
  };
  Json object = Json::object();
  object["version"] = record.version;
  object["min_app_version"] = text_or_null(record.min_app_version);
  object["source_commit"] = text_or_null(record.source_commit);
  object["sha256"] = text_or_null(record.sha256);
  object["generated_at"] = text_or_null(record.generated_at);
  // Compact, UTF-8 as it is (no \u escapes beyond the control characters); the writers refuse
  // malformed text before this, so the replacement never happens for them.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tessaline::frontend_cache
