// Downloading a bundle archive and staging it: verified, unpacked safely, moved into its
// version directory and recorded as pending.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "frontend_cache/manifest.h"
#include "frontend_cache/records.h"
#include "support/bytes.h"
#include "support/http_client.h"
#include "support/result.h"
#include "support/resumable_download.h"

namespace tessaline::frontend_cache {

inline constexpr std::uint64_t kMaxArchiveBytes = 209'715'200;

// What an archive may unpack to. The download is bounded, but gzip compresses a run of zeros
// a thousandfold: without these a 200 MiB archive could fill the user's disk.
//   max_bytes    the inflated tar stream: entries' data with their headers and padding. An
//                entry whose data would pass it is refused before any of it is written.
//                Error: "frontend bundle unpacks to more than <max_bytes> bytes".
//   max_entries  files and directories created, parents made on the way included.
//                Error: "frontend bundle has more than <max_entries> entries".
struct UnpackLimits {
  std::uint64_t max_bytes = 2ull * 1024 * 1024 * 1024;
  std::uint64_t max_entries = 100'000;
};

// What download() hands the HTTP client for `url`: connect bound 10 s, 120 s for the
// response head and again for the body; a GET without extra headers whose body is cut after
// kMaxArchiveBytes (BodyLimit::truncate: the rest is not read, and the shortened bytes then
// fail the digest); a status from 400 to 599 refused before the body is read.
struct DownloadPlan {
  http::ClientOptions client;
  http::Request request;
};
DownloadPlan download_plan(const std::string& url);

// Runs a plan: the body's bytes, or the client's text when it cannot be built, or
// "frontend bundle download failed: <text>" (a refused status reads "HTTP status 404 Not
// Found"). Blocks its thread for up to the plan's bounds; never on the UI thread.
Result<Bytes> fetch_archive(const DownloadPlan& plan);

// fetch_archive(download_plan(url)), ended early ("...: cancelled") once `stop` is requested.
Result<Bytes> download(const std::string& url, std::stop_token stop = {});

// Re-checks applicability, verifies the digest, unpacks the gzip'd tar into <root>/staging,
// checks index.html, moves it to <root>/versions/<version>, flushes it to disk, writes
// PENDING.json. Gives the staged version, nothing when the manifest is not applicable after
// all, or an error text. Never follows a symbolic link found on disk under the root: a link
// planted as "staging" is replaced, one planted as "versions" fails the apply.
//
// Nothing on disk changes before the digest and the version's directory name have passed.
// A failure leaves no new PENDING.json; a failed unpack may leave "staging" behind, which the
// next apply clears. Errors, besides the re-check's and the unpack's (see unpack_tar_gz):
//   "frontend bundle sha256 mismatch: expected <manifest's, trimmed, lower case>, got <digest>"
//   "frontend bundle version is not a plain directory name: <version>"
//   "frontend bundle is missing index.html"  (and "staging" is deleted)
//   "cannot flush the staged bundle to disk: <os error>"
//   the bare I/O error text of creating, clearing or moving a directory, or of the record.
// One caller at a time per root (the update check's in-flight flag sees to it).
Result<std::optional<std::string>> apply_bundle(const std::filesystem::path& root, const FrontendManifest& manifest,
                                                const ServedValues& served, const std::string& app_version,
                                                ByteView archive, const UnpackLimits& limits = {});

// An archive downloaded into the cache's own download folder, <root>/download, as
// "bundle.tar.gz.part" beside its record "bundle.tar.gz.part.json" (the URL, the server's
// validator and the whole size), hashed as it arrived. The folder stays locked while the
// object lives; when it goes, so does the file. One thread at a time uses it.
class DownloadedArchive {
 public:
  DownloadedArchive(std::unique_ptr<resumable::LockedFolder> folder, std::unique_ptr<resumable::PartialFile> file,
                    std::string digest);
  DownloadedArchive(DownloadedArchive&&) noexcept;
  DownloadedArchive& operator=(DownloadedArchive&&) noexcept;
  ~DownloadedArchive();

  // SHA-256 of the whole file as it was written, 64 lower-case hex digits.
  const std::string& digest() const { return digest_; }
  std::uint64_t size() const;
  // The open file, flushed: read it by this descriptor (the folder is locked meanwhile).
  int fd() const;

 private:
  std::unique_ptr<resumable::LockedFolder> folder_;  // declared first: outlives the file
  std::unique_ptr<resumable::PartialFile> file_;
  std::string digest_;
};

// How download_archive() fetches: connect bound 10 s, 120 s for each response head and again
// for each body; the file never grows past kMaxArchiveBytes (the rest is not read, and the
// shortened file then fails the digest); a status outside 200 to 299 refused before its body
// ("HTTP status 404 Not Found"); a cut body resumed up to 3 times within the call, 1 s apart.
resumable::Options archive_download_options();

// Downloads `url` into <root>/download (made, owner-only, with the root when missing), resuming
// what an earlier call for the same URL left there when the server continues it exactly (a 206
// with a Content-Range that starts where the file ends and the same validator); a 200 to the
// range request, or a changed validator, starts the file over. A download cut by the network,
// or stopped, keeps its file and record for the next call when the server gave a validator;
// any other failure removes them. Waits for the folder's lock (another check, in this process
// or another) until `stop`.
// Errors: the client's text when none can be built; "frontend bundle download failed: <the
// client's text | HTTP status N Reason | cancelled>" (the last once `stop` is requested); the
// disk's own text.
// Blocks its thread; never on the UI thread.
Result<DownloadedArchive> download_archive(const std::filesystem::path& root, const std::string& url,
                                           std::stop_token stop = {},
                                           const resumable::Options& options = archive_download_options());

// apply_bundle for a downloaded archive: the same re-check, digest, unpack and record, in the
// same texts, with the digest taken from the download (the whole file, hashed as it arrived)
// and the archive read from the file (mapped, read once front to back by the unpacking).
// Nothing is staged on a digest mismatch.
Result<std::optional<std::string>> apply_downloaded(const std::filesystem::path& root, const FrontendManifest& manifest,
                                                    const ServedValues& served, const std::string& app_version,
                                                    const DownloadedArchive& archive,
                                                    const UnpackLimits& limits = {});

}  // namespace tessaline::frontend_cache
