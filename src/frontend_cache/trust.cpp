#include "frontend_cache/trust.h"

#include <atomic>
#include <system_error>

#include "support/files.h"
#include "support/json.h"
#include "support/log.h"
#include "support/text.h"
#include "support/utf8.h"

namespace tessaline::frontend_cache {
namespace {

// The file holds one flag and one time stamp per bundle version the server ever offered.
constexpr std::uint64_t kMaxTrustBytes = 1024 * 1024;

// A bad file is worth one warning, not one per check.
void warn_once(const std::filesystem::path& file, std::string_view why) {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  log::warn(log::target::frontend_cache, "frontend hot cache: ignoring {}: {}", file.string(), why);
}

bool blank(const std::optional<std::string>& text) { return !text || utf8::trim_white_space(*text).empty(); }

}  // namespace

Result<std::filesystem::path> trust_file(const platform::App& app) {
  auto data_dir = app.data_dir();
  if (!data_dir) return Err(data_dir.error());
  return *data_dir / kTrustFile;
}

std::string version_key(std::string_view version) {
  std::string_view key = utf8::trim_white_space(version);
  while (key.starts_with('v')) key.remove_prefix(1);
  return std::string(key);
}

TrustState read_trust(const std::filesystem::path& file) {
  TrustState state;
  const auto text = read_file_text(file, kMaxTrustBytes);
  if (!text) {
    if (!text.error().missing()) warn_once(file, text.error().text());
    return state;
  }
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) {
    warn_once(file, "not a JSON object");
    return state;
  }
  if (const auto flag = json.find("signed_once"); flag != json.end() && flag->is_boolean()) {
    state.signed_once = flag->get<bool>();
  }
  if (const auto times = json.find("generated_at"); times != json.end() && times->is_object()) {
    for (const auto& [version, time] : times->items()) {
      if (time.is_string()) state.generated_at.emplace(version, time.get<std::string>());
    }
  }
  return state;
}

Result<void> write_trust(const std::filesystem::path& file, const TrustState& state) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return Err(error.message());
  nlohmann::json json{{"signed_once", state.signed_once}, {"generated_at", nlohmann::json::object()}};
  for (const auto& [version, time] : state.generated_at) json["generated_at"][version] = time;
  // Keys and times come from manifests: a text that is not UTF-8 is written with U+FFFD
  // rather than refused, since it only has to compare equal to itself.
  const std::string text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return atomic_replace(file, byte_view(text));
}

bool replay_allowed(const FrontendManifest& manifest, const ServedValues& served, const TrustState& trust,
                    std::string_view app_version) {
  const auto skip = [&](std::string_view reason) {
    log::info(log::target::frontend_cache,
              "frontend hot cache: skipped manifest_version={} app_version={} served_version={} reason={}",
              manifest.version, app_version, served.version, reason);
    return false;
  };
  const std::string key = version_key(manifest.version);
  // The same version with other bytes is another bundle under a name already used: either a
  // release was rebuilt without a new number, or someone wants the old one back.
  if (key == version_key(served.version) &&
      (!served.sha256 || !equals_ignoring_ascii_case(*served.sha256, manifest.sha256))) {
    return skip("same_version_other_sha256");
  }
  const auto accepted = trust.generated_at.find(key);
  if (accepted != trust.generated_at.end() &&
      (blank(manifest.generated_at) || *manifest.generated_at < accepted->second)) {
    return skip("older_than_accepted");
  }
  return true;
}

TrustState with_accepted(TrustState trust, const FrontendManifest& manifest) {
  if (blank(manifest.generated_at)) return trust;
  auto& kept = trust.generated_at[version_key(manifest.version)];
  if (kept.empty() || kept < *manifest.generated_at) kept = *manifest.generated_at;
  return trust;
}

}  // namespace tessaline::frontend_cache
