#include "extensions/updater/updater.h"

#include <algorithm>

#include "extensions/updater/install_target.h"
#include "extensions/updater/minisign.h"
#include "extensions/updater/release.h"
#include "extensions/updater/version.h"
#include "support/files.h"

namespace tessaline::updater {
namespace {

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Result<void> expect_success(const http::ResponseHead& head) {
  if (head.status >= 200 && head.status <= 299) return {};
  const auto phrase = http::reason_phrase(head.status);
  return Err("HTTP " + std::to_string(head.status) + (phrase.empty() ? "" : " " + std::string(phrase)));
}

Result<SemVer> running_version(std::string_view current_version) {
  auto version = SemVer::parse(current_version);
  if (!version)
    return Err("the application's version \"" + std::string(current_version) + "\" is not a semantic version");
  return *version;
}

Result<Release> fetch_release(const UpdaterSettings& settings) {
  const UpdaterBounds& bounds = settings.bounds;
  auto client = http::Client::create(
      {.timeouts = {.connect = bounds.connect, .response = bounds.response, .total = bounds.document_total}});
  if (!client) return Err("cannot check for updates: " + client.error());
  auto response = client->get({
      .url = settings.endpoint,
      // A cache between here and the release server must not hide a new release.
      .headers = {{"Cache-Control", "no-cache"}},
      .max_body_bytes = bounds.max_document_bytes,
      .on_head = expect_success,
  });
  if (!response) return Err("cannot fetch the release document: " + response.error());
  auto release =
      parse_release(std::string_view(reinterpret_cast<const char*>(response->body.data()), response->body.size()));
  if (!release) return Err("invalid release document: " + release.error());
  return release;
}

// The release document and whether it is newer than the running version. A newer release
// must have a package for this platform.
struct Judged {
  Release release;
  bool newer = false;
};

Result<Judged> judge_release(const UpdaterSettings& settings, std::string_view current_version) {
  auto current = running_version(current_version);
  if (!current) return Err(current.error());
  auto release = fetch_release(settings);
  if (!release) return Err(release.error());
  const bool newer = compare_precedence(release->version, *current) > 0;
  if (newer && release->package(settings.platform) == nullptr) {
    return Err("the release " + release->version_text + " has no package for " + settings.platform);
  }
  return Judged{std::move(*release), newer};
}

Result<Bytes> download_package(const UpdaterSettings& settings, const std::string& url, const ProgressSink& progress) {
  const UpdaterBounds& bounds = settings.bounds;
  auto client = http::Client::create(
      {.timeouts = {.connect = bounds.connect, .response = bounds.response, .total = bounds.package_total}});
  if (!client) return Err("download failed: " + client.error());

  Bytes package;
  std::optional<std::uint64_t> total;
  std::uint64_t reported = 0;
  std::uint64_t step = 64 * 1024;
  const auto report = [&](std::uint64_t downloaded) {
    reported = downloaded;
    if (progress) progress(downloaded, total);
  };
  auto response = client->get({
      .url = url,
      .max_body_bytes = bounds.max_package_bytes,
      .on_body_limit = http::BodyLimit::fail,
      .keep_body = false,
      .on_head = [&](const http::ResponseHead& head) -> Result<void> {
        if (auto ok = expect_success(head); !ok) return ok;
        total = head.content_length;
        if (total && *total <= bounds.max_package_bytes) package.reserve(*total);
        // About a hundred events for a large package, one per 64 KiB piece for a small one.
        step = std::max<std::uint64_t>(step, total.value_or(0) / 100);
        report(0);
        return {};
      },
      .on_chunk = [&](const http::ResponseHead&, std::span<const std::uint8_t> data) -> Result<void> {
        package.insert(package.end(), data.begin(), data.end());
        if (package.size() - reported >= step) report(package.size());
        return {};
      },
  });
  if (!response) return Err("download failed: " + response.error());
  if (reported != package.size()) report(package.size());
  return package;
}

}  // namespace

Json UpdateCheck::to_json() const {
  Json json = Json::object();
  json["available"] = available();
  json["version"] = optional_text(version);
  json["notes"] = optional_text(notes);
  json["date"] = optional_text(date);
  return json;
}

Result<UpdateCheck> check_for_update(const UpdaterSettings& settings, std::string_view current_version) {
  auto judged = judge_release(settings, current_version);
  if (!judged) return Err(judged.error());
  if (!judged->newer) return UpdateCheck{};
  const Release& release = judged->release;
  return UpdateCheck{release.version_text, release.notes, release.date};
}

Result<std::string> download_and_install(const UpdaterSettings& settings, std::string_view current_version,
                                         const ProgressSink& progress) {
  if (!settings.executable) return Err("cannot update: the location of the running application is unknown");
  const std::filesystem::path& executable = *settings.executable;
  if (!settings.runner) return Err("cannot update: no process runner to ask the package manager");
  if (auto replaceable =
          check_replaceable(executable, *settings.runner, Identity::of_process(), settings.bounds.dpkg_limit);
      !replaceable) {
    return Err(replaceable.error());
  }
  auto key = parse_public_key_base64(settings.public_key);
  if (!key) return Err("the updater's public key is invalid: " + key.error());

  auto judged = judge_release(settings, current_version);
  if (!judged) return Err(judged.error());
  const Release& newer = judged->release;
  if (!judged->newer) {
    return Err("no newer version to install: the newest release is " + newer.version_text + " and this is " +
               std::string(current_version));
  }
  const ReleasePackage& package = *newer.package(settings.platform);

  auto signature = parse_signature_base64(package.signature);
  if (!signature) return Err("the package's signature is invalid: " + signature.error());
  if (auto signer = check_signer(*key, *signature); !signer) {
    return Err("the package's signature is not trusted: " + signer.error());
  }

  auto bytes = download_package(settings, package.url, progress);
  if (!bytes) return Err(bytes.error());
  if (auto verified = verify(*key, *signature, *bytes); !verified) {
    return Err("the package's signature does not verify (" + verified.error() + "); nothing was installed");
  }
  // The installed file's permission bits are kept as they are (0755 for a usual install): an
  // update never widens who may run the program.
  if (auto replaced = atomic_replace(executable, *bytes); !replaced) {
    return Err("cannot install the update: " + replaced.error());
  }
  return newer.version_text;
}

}  // namespace tessaline::updater
