/*
 * Fetches the manifest's minisign signature and decides whether a manifest may be used.
 * fetch_manifest_signature turns a 404 into "no signature" and any other non-2xx status into an
 * error. check_manifest_signature either accepts an unsigned manifest when neither trust nor
 * policy demands a signature, or checks a signature in order: key, signature file, signer, bytes,
 * then the trusted comment's file and version. Each refusal goes through refuse, which writes one
 * warning and returns the error text.
 */
#include "frontend_cache/manifest_signature.h"

#include <utility>

#include "support/log.h"
#include "support/minisign.h"
#include "support/trusted_comment.h"

namespace tessaline::frontend_cache {
namespace {

// A minisign signature file is four short lines; the trusted comment is the only free text.
constexpr std::uint64_t kMaxSignatureBytes = 64 * 1024;

// `reason` is only the log tag; the returned error is the fixed prefix followed by `why`.
Result<void> refuse(const FrontendManifest& manifest, std::string_view reason, const std::string& why) {
  const std::string text = "frontend manifest refused: " + why;
  log::warn(log::target::frontend_cache, "frontend hot cache: refused manifest_version={} reason={}: {}",
            manifest.version, reason, text);
  return Err(text);
}

}  // namespace

Result<std::optional<std::string>> fetch_manifest_signature(std::string_view manifest_url, const Clock& clock,
                                                            std::stop_token stop, const http::Timeouts& timeouts) {
  constexpr std::string_view kFailed = "frontend manifest signature request failed: ";
  http::ClientOptions options;
  options.timeouts = timeouts;
  const auto client = http::Client::create(std::move(options));
  if (!client) return Err(client.error());

  http::Request request;
  request.url = std::string(manifest_url) + std::string(kSignatureSuffix) +
                "?check=" + std::to_string(unix_epoch_millis(clock.wall_now()));
  request.headers.push_back({"Cache-Control", "no-cache"});
  request.max_body_bytes = kMaxSignatureBytes;
  request.stop = std::move(stop);
  // Set in on_head when the status is 404. That head is refused with "unsigned" so no body is
  // read, and the flag tells that refusal apart from a real failure.
  bool unsigned_manifest = false;
  request.on_head = [&unsigned_manifest](const http::ResponseHead& head) -> Result<void> {
    if (head.status == 404) {
      unsigned_manifest = true;
      return Err("unsigned");
    }
    if (head.status < 200 || head.status > 299) {
      const auto phrase = http::reason_phrase(head.status);
      return Err("HTTP status " + std::to_string(head.status) + (phrase.empty() ? "" : " " + std::string(phrase)));
    }
    return {};
  };
  const auto response = client->get(request);
  // Checked before `response`, which holds an error for the refused 404; in the other order an
  // unsigned manifest would come back as a request failure.
  if (unsigned_manifest) return std::optional<std::string>();
  if (!response) return Err(std::string(kFailed) + response.error());
  // The body is returned as raw text, unvalidated; parse_signature_file judges it later.
  return std::optional<std::string>(std::string(response->body.begin(), response->body.end()));
}

Result<void> check_manifest_signature(const std::optional<std::string>& signature, ByteView manifest_bytes,
                                      const FrontendManifest& manifest, const TrustState& trust,
                                      const SignaturePolicy& policy) {
  // signed_once is tested first, so a server that signed once is refused for dropping its
  // signature even when the policy allows unsigned manifests.
  if (!signature) {
    if (trust.signed_once) {
      return refuse(manifest, "unsigned_after_signed",
                    "the release server published no signature, but it signed its manifest before");
    }
    if (policy.require_signature) {
      return refuse(manifest, "unsigned_required",
                    "the release server published no signature, and this build accepts only signed manifests");
    }
    return {};
  }
  // The key is parsed only when a signature is present, so an invalid key never blocks an unsigned
  // manifest that the policy allows.
  const auto key = parse_public_key_base64(policy.public_key);
  if (!key) return refuse(manifest, "invalid_key", "the updater's public key is invalid: " + key.error());
  const auto parsed = parse_signature_file(*signature);
  if (!parsed) return refuse(manifest, "invalid_signature", "its signature is invalid: " + parsed.error());
  // Each step runs only after the previous one succeeds, so the first failing step names the
  // refusal reason.
  if (auto signer = check_signer(*key, *parsed); !signer) {
    return refuse(manifest, "untrusted_key", "its signature is not trusted: " + signer.error());
  }
  if (auto verified = verify(*key, *parsed, manifest_bytes); !verified) {
    return refuse(manifest, "bad_signature", "its signature does not verify: " + verified.error());
  }
  const auto comment = parse_trusted_comment(parsed->trusted_comment);
  if (!comment) return refuse(manifest, "invalid_trusted_comment", "its signature is invalid: " + comment.error());
  // An exact byte comparison: case or white space in the comment's file name is refused.
  if (comment->file != kManifestFileName) {
    return refuse(manifest, "other_file",
                  "its signature is for the file \"" + comment->file + "\", not \"" + std::string(kManifestFileName) +
                      "\"");
  }
  // The comment carries a semantic version, which has no "v" and no white space to lose.
  if (comment->version.text() != version_key(manifest.version)) {
    return refuse(manifest, "other_version",
                  "it is signed as version " + comment->version.text() + ", not as its own " + manifest.version);
  }
  return {};
}

}  // namespace tessaline::frontend_cache
