#include "frontend_cache/tar_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "frontend_cache/dir_at.h"
#include "frontend_cache/display.h"
#include "frontend_cache/gzip_stream.h"
#include "frontend_cache/tar_header.h"
#include "support/files.h"
#include "support/unique_fd.h"

namespace tessaline::frontend_cache {
namespace {

using tar::kBlockSize;

// Inflated bytes are handed on from a buffer of this size: large enough that a file's data
// reaches write() in big pieces.
constexpr std::size_t kBufferBytes = 256 * 1024;
// A pax header or GNU long name larger than this is refused (PATH_MAX is 4096; real pax
// headers are a few hundred bytes). It also bounds the length of an error text naming a path.
constexpr std::uint64_t kMaxRecordBytes = 64 * 1024;
// Longer paths are refused with ENAMETOOLONG: with one directory per two bytes, a path this
// long still cannot make more than 2048 levels.
constexpr std::size_t kMaxPathBytes = 4096;
// The most an unpacked entry may allow: bundle files are served, and some are run as scripts
// of the dashboard, so nobody but their owner may change them; setuid, setgid and sticky bits
// have no business in a bundle either.
constexpr std::uint32_t kModeMask = 0755;
// A directory stays open to its owner whatever the archive says, or the bundle's own files
// could not be written into it, nor the bundle deleted when it is pruned.
constexpr std::uint32_t kOwnerDirBits = 0700;

// `size` rounded up to whole blocks; sizes that cannot be rounded saturate, and then fail the
// byte bound like any other too-large entry.
std::uint64_t padded(std::uint64_t size) {
  if (size > std::numeric_limits<std::uint64_t>::max() - kBlockSize) return std::numeric_limits<std::uint64_t>::max();
  return (size + kBlockSize - 1) / kBlockSize * kBlockSize;
}

// The inflated tar stream, read through one buffer, with the unpacked-bytes bound applied to
// everything it hands out: entry data, headers and padding alike.
class TarStream {
 public:
  TarStream(ByteView archive, std::uint64_t max_bytes) : gzip_(archive), buffer_(kBufferBytes), max_bytes_(max_bytes) {}

  std::uint64_t offset() const { return offset_; }

  // Fails with the bound's text when `count` more bytes from here would pass it.
  Result<void> check_budget(std::uint64_t count) const {
    if (count > max_bytes_ || offset_ > max_bytes_ - count) {
      return Err("frontend bundle unpacks to more than " + std::to_string(max_bytes_) + " bytes");
    }
    return {};
  }

  // Up to `max` next bytes, viewed in the buffer until the next call; empty at the end.
  Result<ByteView> next(std::uint64_t max) {
    if (pos_ == end_) {
      auto filled = gzip_.read(buffer_);
      if (!filled) return tl::unexpected(filled.error());
      pos_ = 0;
      end_ = *filled;
      if (end_ == 0) return ByteView{};
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, end_ - pos_));
    if (auto budget = check_budget(n); !budget) return tl::unexpected(budget.error());
    const ByteView view(buffer_.data() + pos_, n);
    pos_ += n;
    offset_ += n;
    return view;
  }

  // Exactly `out.size()` bytes; false when the stream ended before the first of them.
  // Ending part-way is an error naming `what`.
  Result<bool> read_exact(std::span<std::uint8_t> out, std::string_view what) {
    std::size_t got = 0;
    while (got < out.size()) {
      auto piece = next(out.size() - got);
      if (!piece) return tl::unexpected(piece.error());
      if (piece->empty()) {
        if (got == 0) return false;
        return Err("tar stream ends inside " + std::string(what));
      }
      std::copy(piece->begin(), piece->end(), out.begin() + static_cast<std::ptrdiff_t>(got));
      got += piece->size();
    }
    return true;
  }

  Result<void> skip(std::uint64_t count, std::string_view what) {
    while (count > 0) {
      auto piece = next(count);
      if (!piece) return tl::unexpected(piece.error());
      if (piece->empty()) return Err("tar stream ends inside " + std::string(what));
      count -= piece->size();
    }
    return {};
  }

 private:
  GzipStream gzip_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t max_bytes_;
};

// An entry's path, taken apart: the directory components and the last one. "." and empty
// components are dropped, so "./a//b" is "a/b" and "./" is the destination itself.
struct EntryPath {
  std::vector<std::string> parents;
  std::string leaf;  // empty for the destination itself
};

bool is_unsafe(std::string_view path) {
  if (path.starts_with('/') || path.find('\0') != std::string_view::npos) return true;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = std::min(path.find('/', start), path.size());
    if (path.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

EntryPath split(std::string_view path) {
  EntryPath result;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") result.parents.emplace_back(part);
    start = slash + 1;
  }
  if (!result.parents.empty()) {
    result.leaf = std::move(result.parents.back());
    result.parents.pop_back();
  }
  return result;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Creates directories and files under the destination, one component at a time, each opened
// with O_NOFOLLOW: a symbolic link met on the way fails the entry instead of leading the
// write elsewhere. The directory of the last file stays open, since archives list a
// directory's files together.
class Writer {
 public:
  Writer(UniqueFd root, std::uint64_t max_entries) : root_(std::move(root)), max_entries_(max_entries) {}

  const UnpackStats& stats() const { return stats_; }

  // Counts one more file or directory against the bound, before it is made: the bound holds
  // on disk, not only in the count.
  Result<void> count_entry() {
    if (created_ >= max_entries_) {
      return Err("frontend bundle has more than " + std::to_string(max_entries_) + " entries");
    }
    ++created_;
    return {};
  }

  // The directory `parts` under the destination, created with its missing parents (0755); its
  // descriptor stays owned here. With `entry_mode` (a directory entry of the archive) it gets
  // that mode, masked, whether it was made now or before. An I/O error is `error_prefix` + the
  // error's text.
  Result<int> directory(const std::vector<std::string>& parts, std::string_view error_prefix,
                        std::optional<std::uint32_t> entry_mode = std::nullopt) {
    auto dir = open_directory(parts, error_prefix);
    if (!dir || !entry_mode) return dir;
    if (::fchmod(*dir, (*entry_mode & kModeMask) | kOwnerDirBits) != 0) {
      return Err(std::string(error_prefix) + os_error_text(errno));
    }
    return dir;
  }

  // A regular file: created afresh (an earlier file of the same name is replaced, never
  // written through), filled from `stream`, then given its mode and modification time.
  Result<void> file(const std::string& display, const EntryPath& path, std::uint64_t size, std::uint32_t mode,
                    tar::Timestamp mtime, TarStream& stream) {
    const std::string prefix = "failed to unpack " + display + ": ";
    auto fail = [&](int errnum) { return Err(prefix + os_error_text(errnum)); };
    auto parent = directory(path.parents, prefix);
    if (!parent) return tl::unexpected(parent.error());
    if (path.leaf.empty()) return fail(EISDIR);
    if (auto counted = count_entry(); !counted) return counted;
    auto fd = create(*parent, path.leaf);
    if (!fd) return fail(fd.error());
    ++stats_.files;

    for (std::uint64_t left = size; left > 0;) {
      auto piece = stream.next(left);
      if (!piece) return tl::unexpected(piece.error());
      if (piece->empty()) return Err("tar stream ends inside entry " + display);
      if (auto written = write_all(fd->get(), *piece); !written) return Err(prefix + written.error());
      left -= piece->size();
      stats_.bytes += piece->size();
    }
    if (::fchmod(fd->get(), mode & kModeMask) != 0) return fail(errno);
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime.seconds), static_cast<long>(mtime.nanoseconds)}};
    if (::futimens(fd->get(), times) != 0) return fail(errno);
    return {};
  }

 private:
  Result<int> open_directory(const std::vector<std::string>& parts, std::string_view error_prefix) {
    const std::string key = join(parts);
    if (cached_ && cached_path_ == key) return cached_.get();
    UniqueFd current;
    for (const auto& part : parts) {
      const int parent = current ? current.get() : root_.get();
      auto next = dir_at::open_dir(parent, part);
      if (!next && next.error() == ENOENT) {
        if (auto counted = count_entry(); !counted) return tl::unexpected(counted.error());
        bool created = false;
        next = dir_at::open_or_make_dir(parent, part, &created);
        if (created) ++stats_.directories;
      }
      if (!next) return Err(std::string(error_prefix) + os_error_text(next.error()));
      current = std::move(*next);
    }
    if (!current) return root_.get();
    cached_ = std::move(current);
    cached_path_ = key;
    return cached_.get();
  }

  static tl::expected<UniqueFd, int> create(int parent, const std::string& name) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const int fd = ::openat(parent, name.c_str(), kFlags, 0600);
      if (fd >= 0) return UniqueFd(fd);
      if (errno != EEXIST || attempt > 0) return tl::unexpected(errno);
      // A later entry of the same path wins, as in tar; a directory there stays and fails.
      struct stat st {};
      if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return tl::unexpected(errno);
      if (S_ISDIR(st.st_mode)) return tl::unexpected(EISDIR);
      if (::unlinkat(parent, name.c_str(), 0) != 0) return tl::unexpected(errno);
    }
    return tl::unexpected(EEXIST);
  }

  UniqueFd root_;
  std::uint64_t max_entries_;
  std::uint64_t created_ = 0;
  UnpackStats stats_;
  UniqueFd cached_;
  std::string cached_path_;
};

// Header records (pax "x", GNU "L" and "K") gathered for the entry that follows them.
struct Pending {
  tar::PaxOverrides pax;
  std::optional<std::string> long_name;
  bool any = false;
};

Result<std::string> read_record(TarStream& stream, const tar::Header& header, std::uint64_t at) {
  if (header.size > kMaxRecordBytes) {
    return Err("invalid tar header at byte " + std::to_string(at) + ": extended header of " +
               std::to_string(header.size) + " bytes (at most " + std::to_string(kMaxRecordBytes) + ")");
  }
  std::string data(static_cast<std::size_t>(header.size), '\0');
  const std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(data.data()), data.size());
  if (auto budget = stream.check_budget(padded(header.size)); !budget) return tl::unexpected(budget.error());
  auto read = stream.read_exact(out, "a header record");
  if (!read) return tl::unexpected(read.error());
  if (!*read && !data.empty()) return Err("tar stream ends inside a header record");
  if (auto skipped = stream.skip(padded(header.size) - header.size, "a header record"); !skipped) {
    return tl::unexpected(skipped.error());
  }
  return data;
}

}  // namespace

Result<UnpackStats> unpack_tar_gz(ByteView archive, const std::filesystem::path& destination,
                                  const UnpackLimits& limits) {
  auto root = dir_at::open_dir(AT_FDCWD, destination.string());
  if (!root) return Err(os_error_text(root.error()));
  Writer writer(std::move(*root), limits.max_entries);
  TarStream stream(archive, limits.max_bytes);
  Pending pending;

  while (true) {
    const std::uint64_t at = stream.offset();
    std::array<std::uint8_t, kBlockSize> block{};
    auto got = stream.read_exact(block, "a header");
    if (!got) return tl::unexpected(got.error());
    // The end: an all-zero block (the second of the pair is not waited for), or a stream
    // that stops cleanly between entries.
    if (!*got || tar::is_zero_block(block)) {
      if (pending.any) return Err("tar stream ends after a header record, without its entry");
      break;
    }
    auto header = tar::parse_header(block);
    if (!header) return Err("invalid tar header at byte " + std::to_string(at) + ": " + header.error());

    if (header->type == 'x' || header->type == 'L' || header->type == 'K') {
      auto data = read_record(stream, *header, at);
      if (!data) return tl::unexpected(data.error());
      pending.any = true;
      if (header->type == 'x') {
        if (auto applied = tar::apply_pax_records(*data, pending.pax); !applied) {
          return Err("invalid pax header at byte " + std::to_string(at) + ": " + applied.error());
        }
      } else if (header->type == 'L') {
        // The name and its terminating NUL(s); a NUL before the end stays, and is refused.
        const auto end = data->find_last_not_of('\0');
        pending.long_name = data->substr(0, end == std::string::npos ? 0 : end + 1);
      }  // 'K' names a link target; links are refused anyway.
      continue;
    }

    // pax overrides GNU long names, which override the header's own fields.
    const std::string path = pending.pax.path.value_or(pending.long_name.value_or(header->name));
    const std::uint64_t size = pending.pax.size.value_or(header->size);
    const tar::Timestamp mtime = pending.pax.mtime.value_or(tar::Timestamp{header->mtime, 0});
    const bool sparse = pending.pax.sparse;
    pending = Pending{};

    const std::string display = display_text(path);
    if (is_unsafe(path)) return Err("unsafe bundle entry path: " + display);
    const bool is_file = header->type == '0' || header->type == '\0';
    if (sparse) return Err("unsupported bundle entry type: " + tar::type_name('S'));
    if (!is_file && header->type != '5') return Err("unsupported bundle entry type: " + tar::type_name(header->type));
    if (auto budget = stream.check_budget(padded(size)); !budget) return tl::unexpected(budget.error());

    const EntryPath parts = split(path);
    const std::size_t path_bytes = join(parts.parents).size() + 1 + parts.leaf.size();
    if (is_file) {
      if (path_bytes > kMaxPathBytes) return Err("failed to unpack " + display + ": " + os_error_text(ENAMETOOLONG));
      if (auto written = writer.file(display, parts, size, header->mode, mtime, stream); !written) {
        return tl::unexpected(written.error());
      }
    } else {
      if (path_bytes > kMaxPathBytes) return Err(os_error_text(ENAMETOOLONG));
      std::vector<std::string> all = parts.parents;
      if (!parts.leaf.empty()) all.push_back(parts.leaf);
      // Directory failures carry the bare I/O error text, as the staging's callers expect.
      auto made = writer.directory(all, "", header->mode);
      if (!made) return tl::unexpected(made.error());
      if (auto skipped = stream.skip(size, "entry " + display); !skipped) return tl::unexpected(skipped.error());
    }
    if (auto skipped = stream.skip(padded(size) - size, "entry " + display); !skipped) {
      return tl::unexpected(skipped.error());
    }
  }
  return writer.stats();
}

}  // namespace tessaline::frontend_cache
