#include "frontend_cache/manifest.h"

#include <chrono>
#include <utility>

#include "frontend_cache/version.h"
#include "support/http_client.h"
#include "support/log.h"
#include "support/text.h"
#include "support/utf8.h"

namespace tessaline::frontend_cache {

namespace {


// A manifest is a few hundred bytes; the bound keeps a wrong or hostile server from making
// the check hold an unbounded body in memory.
constexpr std::uint64_t kMaxManifestBytes = 1024 * 1024;

constexpr std::string_view kRequestFailed = "frontend manifest request failed: ";
constexpr std::string_view kInvalidManifest = "invalid frontend manifest: ";

std::string status_text(int status) {
  std::string text = "HTTP status " + std::to_string(status);
  if (const auto phrase = http::reason_phrase(status); !phrase.empty()) text += " " + std::string(phrase);
  return text;
}

bool all_ascii_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool all_ascii_hex_digits(std::string_view text) {
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The release pipeline's own shape, stricter than WebVersion::parse: "-web." and then a build
// number or a 12-digit commit hash, with nothing after it (a "+" included).
bool has_web_build_suffix(std::string_view version) {
  const auto dash = version.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view suffix = version.substr(dash + 1);
  if (!suffix.starts_with("web.")) return false;
  suffix.remove_prefix(4);
  if (suffix.empty()) return false;
  return all_ascii_digits(suffix) || (suffix.size() == 12 && all_ascii_hex_digits(suffix));
}

std::string_view without_leading_v(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

void log_skip(const FrontendManifest& manifest, const ServedValues& served, std::string_view app_version,
              std::string_view reason) {
  log::info(log::target::frontend_cache,
            "frontend hot cache: skipped manifest_version={} app_version={} served_version={} reason={}",
            manifest.version, app_version, served.version, reason);
}

}  // namespace

Result<FrontendManifest> fetch_manifest(std::string_view manifest_url, const Clock& clock, std::stop_token stop,
                                        const http::Timeouts& timeouts) {
  auto document = fetch_manifest_document(manifest_url, clock, std::move(stop), timeouts);
  if (!document) return Err(document.error());
  return std::move(document->manifest);
}

Result<ManifestDocument> fetch_manifest_document(std::string_view manifest_url, const Clock& clock,
                                                 std::stop_token stop, const http::Timeouts& timeouts) {
  http::ClientOptions options;
  options.timeouts = timeouts;
  const auto client = http::Client::create(std::move(options));
  if (!client) return Err(client.error());

  http::Request request;
  // A new query on every check, and no-cache, so that no cache on the way answers for the
  // release server.
  request.url = std::string(manifest_url) + "?check=" + std::to_string(unix_epoch_millis(clock.wall_now()));
  request.headers.push_back({"Cache-Control", "no-cache"});
  request.max_body_bytes = kMaxManifestBytes;
  request.stop = std::move(stop);
  // Once the head is accepted, what fails is the reading of the manifest, not the request.
  bool head_accepted = false;
  request.on_head = [&head_accepted](const http::ResponseHead& head) -> Result<void> {
    if (head.status >= 400 && head.status <= 599) return Err(status_text(head.status));
    head_accepted = true;
    return {};
  };
  auto response = client->get(request);
  if (!response) {
    const auto prefix = head_accepted ? kInvalidManifest : kRequestFailed;
    return Err(std::string(prefix) + response.error());
  }
  const std::string_view body(reinterpret_cast<const char*>(response->body.data()), response->body.size());
  auto manifest = decode_manifest(body);
  if (!manifest) return Err(std::string(kInvalidManifest) + manifest.error());
  return ManifestDocument{std::move(*manifest), std::move(response->body)};
}

Result<bool> manifest_is_applicable(const FrontendManifest& manifest, const ServedValues& served,
                                    std::string_view app_version) {
  if (manifest.schema_version != 1) {
    return Err("unsupported frontend manifest schema_version: " + std::to_string(manifest.schema_version));
  }
  const std::string_view manifest_version_text = without_leading_v(utf8::trim_white_space(manifest.version));
  if (!has_web_build_suffix(manifest_version_text)) return Err("invalid manifest version");
  const auto manifest_version = WebVersion::parse(manifest_version_text);
  if (!manifest_version) return Err("invalid manifest version");

  // The same bytes need no download, whatever the version says; the digest's case is the
  // publisher's choice.
  if (served.sha256 && equals_ignoring_ascii_case(*served.sha256, manifest.sha256)) {
    log_skip(manifest, served, app_version, "content_unchanged");
    return false;
  }

  if (manifest.min_app_version) {
    const auto floor = WebVersion::parse(*manifest.min_app_version);
    if (!floor) return Err("invalid manifest min_app_version");
    const auto app = WebVersion::parse(app_version);
    if (!app) return Err("invalid app version");
    if (*app < *floor) {
      log::info(log::target::frontend_cache,
                "frontend hot cache: skipped manifest_version={} app_version={} reason=native_floor "
                "min_app_version={}",
                manifest.version, app_version, *manifest.min_app_version);
      return false;
    }
  }

  const auto served_version = WebVersion::parse(served.version);
  if (!served_version) return Err("invalid served version");
  if (*manifest_version < *served_version ||
      (*manifest_version == *served_version && manifest.version == served.version)) {
    log_skip(manifest, served, app_version, "not_newer");
    return false;
  }

  // Same numbers, another build: only a later time stamp makes it newer. Without a time stamp
  // on either side there is nothing to compare, and the manifest wins.
  const bool manifest_has_time = manifest.generated_at && !utf8::trim_white_space(*manifest.generated_at).empty();
  if (!served.generated_at || *manifest_version != *served_version || !manifest_has_time) return true;
  if (*manifest.generated_at > *served.generated_at) return true;
  log_skip(manifest, served, app_version, "older_manifest_timestamp");
  return false;
}

}  // namespace tessaline::frontend_cache
