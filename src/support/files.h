// Reading whole files, and replacing files whose loss would hurt the user (settings, cache
// records, the daemon configuration, the installed daemon executable) so that a reader, or
// the next run after a crash, finds either the old content or the new one, never a mixture.
//
// Every descriptor these functions open is close-on-exec, and each is closed before the
// function returns. All of them may be called from any thread; two threads replacing the same
// file at once each install a whole version, and the later rename wins.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "support/bytes.h"
#include "support/result.h"
#include "support/unique_fd.h"

namespace tessaline {

// Why a file could not be read. Callers that treat a missing file as "use the default" ask
// missing(); everything else (no permission, a directory, an I/O error) is a failure that
// they report.
class FileError {
 public:
  enum class Kind { missing, failed };

  FileError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  // ENOENT is missing (the file, or a folder on its path, does not exist); every other errno
  // is failed. The text is os_error_text(errnum).
  static FileError from_errno(int errnum);

  Kind kind() const noexcept { return kind_; }
  bool missing() const noexcept { return kind_ == Kind::missing; }
  // The operating system's text without the path, such as
  // "No such file or directory (os error 2)", so that callers can hand it on unchanged.
  const std::string& text() const noexcept { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

template <class T>
using FileResult = tl::expected<T, FileError>;

// The whole content of the file at `path` (symbolic links followed). Reads until the end of
// the file rather than trusting its size, so files that grow or report size 0 (/proc) come
// whole. A directory fails with "Is a directory (os error 21)". A FIFO blocks until it has a
// writer, as open() does.
// With a `limit`, a file longer than that many bytes fails with "File too large (os error 27)"
// after reading at most one byte past it (a link to /dev/zero cannot make the read go on).
[[nodiscard]] FileResult<Bytes> read_file(const std::filesystem::path& path,
                                          std::optional<std::size_t> limit = std::nullopt);
// The same, as text (no decoding: the bytes unchanged).
[[nodiscard]] FileResult<std::string> read_file_text(const std::filesystem::path& path,
                                                     std::optional<std::size_t> limit = std::nullopt);

// Writes the whole of `bytes` to `fd`, going on after short writes and interruptions. The
// error is the operating system's text, such as "No space left on device (os error 28)".
[[nodiscard]] Result<void> write_all(int fd, ByteView bytes);

// Which step of finish_replacement failed, and with which errno.
struct ReplacementFailure {
  enum class Step { sync, mode, close, rename, sync_folder };
  Step step;
  int errnum;
};

// The ending that every replacement through a temporary file shares (atomic_replace,
// FileReplacement, the daemon installer with its fixed temporary name): syncs `file`, gives it
// exactly `mode` when one is given (so that it shows no other bits under the target's name),
// closes it, renames `temporary` over `target` (both names relative to the folder descriptor
// `folder`, as renameat takes them; it may be an O_PATH descriptor) and syncs the folder,
// without which the rename itself may be lost in a power cut. A file system that cannot sync
// folders (EINVAL) counts as synced.
//
// Until the rename fails or succeeds, the target is untouched; after a failure at any step
// before the rename, the temporary file is still there for the caller to remove. When only
// the folder's sync fails (Step::sync_folder), the new content is in place for every reader.
[[nodiscard]] tl::expected<void, ReplacementFailure> finish_replacement(UniqueFd file, int folder,
                                                                        const std::filesystem::path& temporary,
                                                                        const std::filesystem::path& target,
                                                                        std::optional<mode_t> mode);

// Replaces the file at `path` with `bytes` so that every reader sees the old or the new
// content: a temporary file is created beside the target (same directory, unique name,
// O_EXCL), written whole, fsynced, renamed over the target, and the directory is fsynced.
//
// - Symbolic links: when `path` is a link (or a chain of them), the file it finally names is
//   replaced and the links stay as they are; a dangling link gets its target created.
// - Permission bits: `mode` (its 07777 bits) when given, exactly, whatever the umask.
//   Otherwise an existing target's bits are kept exactly, and a new file gets 0644 less the
//   process's umask. The temporary file is created with no more than these bits and has them
//   exactly before the rename, so the target never shows other bits, not even for an instant.
// - Owner: the replaced file belongs to the calling user, like any new file.
// - Parent folders are not created: a missing folder is an error.
//
// On failure the target is untouched and the temporary file is removed; the error text says
// what failed, as in "create a temporary file in /a/b: No such file or directory (os error 2)".
// One exception: when only the final fsync of the directory fails, the new content is already
// in place (readers see it), but may not survive a power cut; the error says so.
//
// A process killed in the middle leaves the target whole (old or new), and may leave one
// temporary file beside it, named "." + the target's name + ".tmp-" + a random suffix; the
// next replace does not reuse or remove it.
[[nodiscard]] Result<void> atomic_replace(const std::filesystem::path& path, ByteView bytes,
                                          std::optional<mode_t> mode = std::nullopt);

// atomic_replace for content that arrives in pieces and is never held whole (a downloaded
// program): begin() resolves the target and creates the temporary file beside it exactly as
// atomic_replace does (links, permission bits, the same error texts), write() appends to it,
// and commit() syncs it, renames it over the target and syncs the folder. Until commit() the
// target is untouched; an object destroyed without a successful commit (a failed, refused or
// cancelled download) removes its temporary file. A failed commit removes it too, unless the
// rename already happened (then only the folder's sync failed, as atomic_replace says).
//
// One thread at a time uses an object; it may be moved, also to another thread. A moved-from
// object may only be assigned to or destroyed.
class FileReplacement {
 public:
  [[nodiscard]] static Result<FileReplacement> begin(const std::filesystem::path& path,
                                                     std::optional<mode_t> mode = std::nullopt);
  FileReplacement(FileReplacement&&) noexcept;
  FileReplacement& operator=(FileReplacement&&) noexcept;
  ~FileReplacement();

  // Appends `bytes`; "write <temporary path>: <os error text>" on failure.
  [[nodiscard]] Result<void> write(ByteView bytes);
  // The temporary file, open for reading and writing (to map what was written, for example);
  // owned by this object, valid until commit() or destruction.
  int fd() const;
  const std::filesystem::path& temporary_path() const;
  // The file that commit() replaces: the given path with the links at its end followed.
  const std::filesystem::path& target() const;
  // Once only; later calls fail.
  [[nodiscard]] Result<void> commit();

 private:
  struct State;
  explicit FileReplacement(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Creates the folder `path` with every missing parent, each folder made here with mode 0700
// exactly (the umask plays no part); folders that exist keep their mode, and a link to a
// folder counts as one. The error is the operating system's text of the first failure, such
// as "Not a directory (os error 20)" when a file stands in the way.
[[nodiscard]] Result<void> create_private_folders(const std::filesystem::path& path);

// atomic_replace, skipped when the file already holds exactly `bytes` (and, when `mode` is
// given, already has that mode), so that an unchanged file keeps its timestamp. Gives whether
// it wrote. A missing file is written, and so is one of another size, without reading it; one
// of the same size that cannot be read is an error ("read <path>: <os error text>"), as is one
// that cannot be inspected ("inspect <path>: ...").
[[nodiscard]] Result<bool> write_if_changed(const std::filesystem::path& path, ByteView bytes,
                                            std::optional<mode_t> mode = std::nullopt);

}  // namespace tessaline
