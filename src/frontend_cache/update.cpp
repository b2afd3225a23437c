#include "frontend_cache/update.h"

#include <thread>

#include "frontend_cache/activation.h"
#include "frontend_cache/bundle.h"
#include "frontend_cache/health.h"
#include "frontend_cache/manifest.h"
#include "frontend_cache/manifest_signature.h"
#include "frontend_cache/trust.h"
#include "support/guard.h"
#include "support/http_client.h"
#include "support/json.h"
#include "support/log.h"
#include "support/text.h"
#include "support/utf8.h"

namespace tessaline::frontend_cache {

std::atomic<bool> UPDATE_IN_FLIGHT{false};

namespace {

// Some("text") or None, the form the check's log lines give optional values in.
std::string debug_form(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (const char c : *text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

ServedValues served_values(const std::optional<ActiveVersion>& pending, const std::optional<ActiveFrontend>& active,
                           const std::string& app_version) {
  ServedValues served;
  served.version = pending ? pending->version : active ? active->version : app_version;
  if (pending && pending->sha256) {
    served.sha256 = pending->sha256;
  } else if (active && active->sha256) {
    served.sha256 = active->sha256;
  }
  if (pending && pending->generated_at) {
    served.generated_at = pending->generated_at;
  } else if (active && active->generated_at) {
    served.generated_at = active->generated_at;
  }
  return served;
}

Result<std::optional<std::string>> check(const platform::App& app, const UpdateSettings& settings,
                                         const std::stop_token& stop) {
  const std::string& app_version = app.info().version;
  auto root = cache_root(app);
  if (!root) return Err(root.error());
  const ServedValues served = served_values(read_pending(*root), resolve_active(*root, app_version), app_version);
  log::info(log::target::frontend_cache,
            "frontend hot cache: checking app_version={} served_version={} served_sha256={} served_generated_at={}",
            app_version, served.version, debug_form(served.sha256), debug_form(served.generated_at));

  const Clock& clock = settings.clock != nullptr ? *settings.clock : system_clock();
  // A quit ends the check where it waits on the network; the records are written whole or not.
  auto document = fetch_manifest_document(settings.manifest_url, clock, stop);
  if (!document) return Err(document.error());
  const FrontendManifest* manifest = &document->manifest;

  // Before the manifest is used at all: whether the server signs it, and whether it must.
  auto trust_path = trust_file(app);
  if (!trust_path) return Err(trust_path.error());
  TrustState trust = read_trust(*trust_path);
  auto signature = fetch_manifest_signature(settings.manifest_url, clock, stop);
  if (!signature) return Err(signature.error());
  if (auto trusted = check_manifest_signature(*signature, ByteView(document->bytes), *manifest, trust,
                                              {settings.public_key, settings.require_signed_manifest});
      !trusted) {
    return Err(trusted.error());
  }
  if (*signature && !trust.signed_once) {
    // Remembered at once, whatever this check goes on to do: from now on the server must sign.
    trust.signed_once = true;
    if (auto written = write_trust(*trust_path, trust); !written) {
      return Err("cannot record the signed frontend manifest: " + written.error());
    }
  }

  auto applicable = manifest_is_applicable(*manifest, served, app_version);
  if (!applicable) return Err(applicable.error());
  if (!*applicable) return std::optional<std::string>();
  // A bundle that failed its trial, or that the user turned away from, is never staged again.
  if (auto data_dir = app.data_dir()) {
    const Health health = read_health(*data_dir);
    if (is_refused(health, manifest->sha256)) {
      const bool bad = is_bad(health, ascii_lower(utf8::trim_white_space(manifest->sha256)));
      log::info(log::target::frontend_cache,
                "frontend hot cache: skipped manifest_version={} app_version={} sha256={} reason={}", manifest->version,
                app_version, manifest->sha256, bad ? "failed_health_check" : "declined_by_user");
      return std::optional<std::string>();
    }
  }
  if (!replay_allowed(*manifest, served, trust, app_version)) return std::optional<std::string>();

  log::info(log::target::frontend_cache,
            "frontend hot cache: downloading manifest_version={} manifest_source_commit={} app_version={} "
            "served_version={}",
            manifest->version, debug_form(manifest->source_commit), app_version, served.version);
  // Written to the cache's download folder as it arrives; a check cut short leaves what it got
  // there for the next check of the same URL to continue.
  auto archive = download_archive(*root, manifest->download_url, stop);
  if (!archive) return Err(archive.error());
  // The last moment a stop still counts: a Cancel that came while the archive's last bytes
  // arrived must not leave a bundle staged behind the caller's "cancelled".
  if (stop.stop_requested()) return Err(std::string(http::kCancelled));
  auto staged = apply_downloaded(*root, *manifest, served, app_version, *archive);
  if (staged && *staged) {
    // The bundle is staged whatever happens here; a time stamp that could not be kept only
    // lets an older manifest of this version through later, as before this file existed.
    if (const auto kept = with_accepted(trust, *manifest); kept != trust) {
      if (auto written = write_trust(*trust_path, kept); !written) {
        log::warn(log::target::frontend_cache, "frontend hot cache: cannot record generated_at of {}: {}",
                  manifest->version, written.error());
      }
    }
  }
  return staged;
}

}  // namespace

JobEnd run_check(const platform::App& app, const UpdateSettings& settings, std::atomic<bool>& in_flight,
                 std::optional<std::stop_token> stop) {
  JobEnd end;
  if (in_flight.exchange(true)) {
    end.busy = true;
    return end;
  }
  {
    // Released on every path, a throw included: a flag left set would make every later check
    // of the run answer that nothing was staged, and the prune would never run.
    struct Release {
      std::atomic<bool>& flag;
      ~Release() { flag.store(false); }
    } release{in_flight};
    const std::stop_token token = stop ? *stop : app.stop_token();
    const auto guarded_run =
        guarded("the frontend update check", [&] { end.result = check(app, settings, token); });
    if (!guarded_run) end = JobEnd{Err(guarded_run.error()), true};
  }
  if (!end.result || !*end.result) return end;

  const std::string& version = **end.result;
  if (auto emitted = app.emit("frontend-update-ready", Json{{"version", version}}); !emitted) {
    log::warn(log::target::frontend_cache, "failed to emit frontend-update-ready: {}", emitted.error());
  }
  log::info(log::target::frontend_cache, "frontend hot cache: staged {}", version);
  if (settings.on_staged) settings.on_staged(app, version);
  return end;
}

Result<std::optional<std::string>> check_and_apply(const platform::App& app, const UpdateSettings& settings,
                                                   std::atomic<bool>& in_flight) {
  return run_check(app, settings, in_flight).result;
}

void start_maintenance(const platform::AppHandle& app, const UpdateSettings& settings,
                       std::chrono::milliseconds delay) {
  app->submit(Lane::waits, [app, settings, delay] {
    if (auto pruned = prune_stale_cache(*app, UPDATE_IN_FLIGHT); !pruned) {
      log::warn(log::target::shell, "frontend cache prune failed: {}", pruned.error());
    }
    // Waited for on the UI loop's timer, not on a worker: the wait holds no thread, and a quit
    // ends it.
    (void)app->schedule_after(delay, [weak = std::weak_ptr<const platform::App>(app), settings] {
      const auto owner = weak.lock();
      if (!owner) return;
      owner->submit(Lane::waits, [owner, settings] {
        if (auto checked = check_and_apply(*owner, settings); !checked) {
          log::warn(log::target::shell, "frontend hot cache check failed: {}", checked.error());
        }
      });
    });
  });
}

}  // namespace tessaline::frontend_cache
