// A large download written to a file as it arrives and hashed on the way, that a dropped
// connection does not throw away: the daemon installer's executable and the dashboard's bundle
// archives both come this way.
//
// The pieces, used together:
//   LockedFolder     the folder the file lives in, open and exclusively locked (flock), so that
//                    two downloads, in this process or another, never write the same file;
//   PartialFile      the file and, beside it, the record of where its bytes came from;
//   ResumableDownload one call's requests into a PartialFile: the first, the resumptions, and
//                    the digest of the whole.
//
// Resuming: when the server names a strong ETag (else a Last-Modified date), the record keeps
// the URL, that validator and the whole size. A body cut by the network is asked for again
// from where it broke (Range, the validator as If-Range), up to Options::resumes times; a later
// call for the same URL finds the file an earlier one left and resumes it the same way. Only a
// 206 whose Content-Range starts where the file ends and spans the whole recorded size, with
// the same validator and a Content-Length that agrees, is appended; a 200 replaces what was
// there, and any other answer to a range (416, a 206 that does not fit) starts over with a
// plain request. Without a validator a cut body is fetched again from the start. Either way the
// digest covers the whole file: kept bytes are hashed again (once the server agreed to continue
// them), new ones as they arrive.
//
// Threads: every object here is used by one thread at a time; run() blocks that thread for the
// whole download (never call it on the UI thread).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "support/bytes.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/result.h"
#include "support/sha256.h"
#include "support/unique_fd.h"

namespace tessaline::resumable {

// Waits `duration`, or less when `stop` comes first.
void pause_unless_stopped(std::chrono::milliseconds duration, const std::stop_token& stop);

// A folder, open and exclusively locked for as long as the object lives.
class LockedFolder {
 public:
  // Opens `folder` (which must exist) and takes its lock. Without a stoppable token it waits
  // as long as it takes; with one it tries a little at a time and gives http::kCancelled once
  // a stop is requested. Other errors: the I/O error text.
  Result<void> lock(const std::filesystem::path& folder, const std::stop_token& stop);
  int fd() const { return dir_.get(); }

 private:
  UniqueFd dir_;
};

// Where a kept download came from, and what proves that the server still has the same file.
struct ResumeRecord {
  std::string url;
  std::string validator_header;  // "ETag" or "Last-Modified": sent back as If-Range
  std::string validator;
  std::optional<std::uint64_t> total;
};

// The file's name and its record's name, both in the locked folder.
struct PartialNames {
  std::string file;
  std::string record;
};

// The partial file and its record in a locked folder. What becomes of them is said once at
// the end: renamed into place (replace), kept for a later call (keep), or (the default, also
// when the object is left early) removed.
class PartialFile {
 public:
  // `dir` is the locked folder's descriptor, `folder` its path; `mode` the bits the file has
  // while it is incomplete (whatever the umask, also on a file an earlier call left).
  PartialFile(int dir, std::filesystem::path folder, PartialNames names, mode_t mode);
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile();

  // Opens the file (created if missing, never through a link planted under its name) and
  // gives the size of what an earlier call left in it.
  Result<std::uint64_t> open();
  // The record beside the file, if it can be read as one (anything odd reads as none).
  std::optional<ResumeRecord> record() const;
  // Records where the bytes come from (before the first of them is written), or, with
  // nothing, that they cannot be resumed.
  Result<void> set_record(const std::optional<ResumeRecord>& record);
  Result<void> truncate();
  // Appends, through a buffer; flush() before reading the file by its descriptor.
  Result<void> write(ByteView bytes);
  Result<void> flush();
  // Feeds the first `length` bytes of the file to `hasher`. Errors: the I/O error text, or
  // http::kCancelled.
  Result<void> hash_prefix(Sha256& hasher, std::uint64_t length, const std::stop_token& stop);

  std::uint64_t size() const { return size_; }
  // The open file (after flush(), everything written is in it); -1 before open().
  int fd() const { return file_.get(); }

  // Leaves the file and its record for the next call.
  void keep();
  // Renames the file (synced first) over `target`, a name in the locked folder, with `mode`,
  // the folder synced after (finish_replacement); the record goes. A failure to sync the folder
  // after the rename counts as done; any other failure leaves the file where it was.
  tl::expected<void, ReplacementFailure> replace(const std::filesystem::path& target, mode_t mode);

 private:
  void forget_record();
  void discard();

  int dir_;
  std::filesystem::path folder_;
  PartialNames names_;
  mode_t mode_;
  UniqueFd file_;
  bool keep_ = false;
  std::uint64_t size_ = 0;  // written or buffered
  Bytes buffer_;
};

struct Options {
  // For each request. With `total` set, its total bound becomes what is left of `total`.
  http::ClientOptions client;
  // The whole download, every resumption included; nothing: no bound of its own.
  std::optional<std::chrono::milliseconds> total;
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
  // false: a file that would grow past max_bytes is refused ("response body exceeds the limit
  // of N bytes"); true: it ends at max_bytes, the rest unread (the digest then tells).
  bool truncate_at_limit = false;
  int resumes = 3;
  std::chrono::milliseconds resume_pause{std::chrono::seconds(1)};
  // Put before the client's text of a failed request, and before a refused status.
  std::string failure_prefix = "download failed: ";
  // Put before the client's text when a client cannot be built.
  std::string client_prefix = "http client: ";
  // The text (after failure_prefix) of a status outside 200 to 299.
  std::function<std::string(int status)> describe_status;
};

// What the caller hears of the body; either may be empty. Called on run()'s thread.
struct Observer {
  // An answer was taken: how much of the file is already here, and its whole size if known.
  std::function<void(std::uint64_t have, std::optional<std::uint64_t> total)> announced;
  // A piece of the body arrived.
  std::function<void(std::uint64_t bytes)> received;
};

class ResumableDownload {
 public:
  // All references must outlive the object.
  ResumableDownload(std::string url, const Options& options, const std::stop_token& stop, const Observer& observer,
                    PartialFile& file);

  // The file whole (flushed) and its SHA-256 as 64 lower-case hex digits. The file must not
  // have been opened yet. Errors: the client's text after client_prefix; failure_prefix and
  // the client's text, a refused status or size, or "request timed out after N ms" (the
  // whole bound); the disk's own text; http::kCancelled. resumable() then says whether the
  // file is worth keeping for a later call.
  Result<std::string> run();
  bool resumable() const { return resumable_; }

 private:
  struct Attempt;
  Result<void> fetch(std::optional<std::chrono::milliseconds> left, Attempt& attempt);
  Result<void> take_head(const http::ResponseHead& head, bool ranged, std::uint64_t offset, Attempt& attempt);
  Result<void> start_over();
  std::string timed_out() const;
  Result<std::string> failed(std::string error);

  std::string url_;
  const Options& options_;
  const std::stop_token& stop_;
  const Observer& observer_;
  PartialFile& file_;
  std::optional<ResumeRecord> record_;
  Sha256 hasher_;
  bool hashed_ = true;  // the hasher has seen every byte of the file
  bool resumable_ = false;
};

}  // namespace tessaline::resumable
