// Fuzz target: the input is a bundle archive for unpack_tar_gz.
//
// The first byte chooses the form: odd, the rest is a tar stream that this target gzips
// first (so the fuzzer works on headers, pax records and sizes, not on deflate bits); even,
// the rest is handed over as the gzip bytes themselves. Each input unpacks into a fresh
// directory "box/dest" beside a sentinel file "box/sentinel", with small bounds. Whatever the
// outcome:
//   - box holds exactly dest and the unchanged sentinel (nothing escaped the destination);
//   - under dest there are only regular files and directories, at most the bounds' worth;
//   - a success's statistics agree with what is on disk;
//   - the whole box is removed again (by the cache's own tree removal).
// Any broken invariant aborts, so libFuzzer and the corpus replay both report it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "frontend_cache/dir_at.h"
#include "frontend_cache/tar_reader.h"

namespace {

namespace fs = std::filesystem;
using tessaline::Bytes;
using tessaline::ByteView;
using tessaline::frontend_cache::unpack_tar_gz;
using tessaline::frontend_cache::UnpackLimits;
using tessaline::frontend_cache::UnpackStats;

constexpr UnpackLimits kLimits{.max_bytes = 1 << 20, .max_entries = 64};
constexpr std::string_view kSentinel = "sentinel: must never change";

[[noreturn]] void violated(const std::string& what) {
  std::fprintf(stderr, "tar_unpack_fuzz: %s\n", what.c_str());
  std::abort();
}

Bytes gzip(ByteView data) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) violated("deflateInit2");
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) violated("deflate did not finish");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Tree {
  std::uint64_t files = 0;
  std::uint64_t directories = 0;
  std::uint64_t bytes = 0;
};

// What lies under `dir`, refusing anything but files and directories.
void survey(const fs::path& dir, Tree& tree) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) violated("cannot lstat " + entry.path().string());
    if (S_ISDIR(st.st_mode)) {
      ++tree.directories;
      survey(entry.path(), tree);
    } else if (S_ISREG(st.st_mode)) {
      ++tree.files;
      tree.bytes += static_cast<std::uint64_t>(st.st_size);
      if ((st.st_mode & 07000) != 0) violated("a file kept set-id or sticky bits: " + entry.path().string());
    } else {
      violated("something other than a file or directory was created: " + entry.path().string());
    }
  }
}

std::string read_all(const fs::path& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[256];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

void check(const fs::path& box, const tessaline::Result<UnpackStats>& result) {
  std::size_t names = 0;
  for (const auto& entry : fs::directory_iterator(box)) {
    ++names;
    const auto name = entry.path().filename().string();
    if (name != "dest" && name != "sentinel") violated("created beside the destination: " + name);
  }
  if (names != 2) violated("the destination or the sentinel went missing");
  if (read_all(box / "sentinel") != kSentinel) violated("the sentinel changed");

  Tree tree;
  survey(box / "dest", tree);
  if (tree.bytes > kLimits.max_bytes) violated("more bytes on disk than the bound: " + std::to_string(tree.bytes));
  if (tree.files + tree.directories > kLimits.max_entries) violated("more entries than the bound");
  if (result) {
    // A file written twice counts twice, so the statistics may exceed what stays on disk.
    if (result->directories != tree.directories) violated("directory count differs from the disk");
    if (result->files < tree.files || result->bytes < tree.bytes) violated("file counts below what is on disk");
  } else if (result.error().empty()) {
    violated("an error without a text");
  }
}

fs::path make_box() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tar-unpack-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) violated("mkdtemp failed");
  const fs::path box = pattern;
  fs::create_directory(box / "dest");
  if (FILE* f = std::fopen((box / "sentinel").c_str(), "wb")) {
    std::fwrite(kSentinel.data(), 1, kSentinel.size(), f);
    std::fclose(f);
  } else {
    violated("cannot write the sentinel");
  }
  return box;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);
  const Bytes archive = (data[0] & 1) != 0 ? gzip(rest) : Bytes(rest.begin(), rest.end());

  const fs::path box = make_box();
  const auto result = unpack_tar_gz(archive, box / "dest", kLimits);
  check(box, result);
  if (!tessaline::frontend_cache::dir_at::remove_tree(AT_FDCWD, box.string())) violated("cannot remove the box");
  if (::access(box.c_str(), F_OK) == 0 || errno != ENOENT) violated("the box is still there");
  return 0;
}
