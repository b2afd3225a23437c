#include "frontend_cache/bundle.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "frontend_cache/dir_at.h"
#include "frontend_cache/display.h"
#include "frontend_cache/tar_reader.h"
#include "platform/os/file_system.h"
#include "support/sha256.h"
#include "support/text.h"
#include "support/unique_fd.h"
#include "support/utf8.h"

namespace tessaline::frontend_cache {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStaging = "staging";
constexpr const char* kVersions = "versions";
constexpr const char* kDownloadFailed = "frontend bundle download failed: ";
// The download's own folder: "staging" is cleared by every apply, and the downloaded file
// must outlive a failed check to be resumed by the next.
constexpr const char* kDownload = "download";
constexpr const char* kPartial = "bundle.tar.gz.part";
constexpr const char* kPartialRecord = "bundle.tar.gz.part.json";

std::string status_text(int status) {
  const std::string_view reason = http::reason_phrase(status);
  return "HTTP status " + std::to_string(status) + (reason.empty() ? "" : " ") + std::string(reason);
}

// A read-only mapping of a whole file, unmapped when it goes. The unpacking reads it once,
// front to back, so the kernel reads ahead and drops pages behind as it likes: the archive is
// never held in the process's own memory.
class MappedFile {
 public:
  static Result<MappedFile> map(int fd, std::uint64_t size) {
    MappedFile mapped;
    if (size == 0) return mapped;
    void* at = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) return Err(os_error_text(errno));
    (void)::madvise(at, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
    mapped.at_ = at;
    mapped.size_ = static_cast<std::size_t>(size);
    return mapped;
  }
  MappedFile(MappedFile&& other) noexcept : at_(std::exchange(other.at_, nullptr)), size_(other.size_) {}
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  ~MappedFile() {
    if (at_ != nullptr) ::munmap(at_, size_);
  }
  ByteView bytes() const { return at_ == nullptr ? ByteView() : ByteView(static_cast<const std::uint8_t*>(at_), size_); }

 private:
  MappedFile() = default;
  void* at_ = nullptr;
  std::size_t size_ = 0;
};

bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Step 4: an empty "staging" under a root that exists. Deleting the old one may fail and is
// not an error in itself; but the new one must be made here, so that what a failed deletion
// left never mixes into the new bundle.
Result<UniqueFd> fresh_staging(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return Err(os_error_text(ec.value()));
  // The root itself may be a link the user made; below it nothing is followed.
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return Err(os_error_text(errno));
  const auto removed = dir_at::remove_tree(root_fd.get(), kStaging);
  if (::mkdirat(root_fd.get(), kStaging, 0700) != 0) {
    const int error = errno == EEXIST && !removed ? removed.error() : errno;
    return Err(os_error_text(error));
  }
  // It becomes the bundle's own folder: readable by all, writable by its owner only, whatever
  // the umask.
  auto staging = dir_at::open_dir(root_fd.get(), kStaging);
  if (!staging) return Err(os_error_text(staging.error()));
  if (::fchmod(staging->get(), 0755) != 0) return Err(os_error_text(errno));
  return root_fd;
}

}  // namespace

DownloadPlan download_plan(const std::string& url) {
  DownloadPlan plan;
  plan.client.timeouts = http::Timeouts{.connect = 10s, .response = 120s, .body = 120s, .total = std::nullopt};
  plan.request.url = url;
  plan.request.max_body_bytes = kMaxArchiveBytes;
  plan.request.on_body_limit = http::BodyLimit::truncate;
  plan.request.on_head = [](const http::ResponseHead& head) -> Result<void> {
    if (head.status >= 400 && head.status <= 599) {
      const std::string_view reason = http::reason_phrase(head.status);
      return Err("HTTP status " + std::to_string(head.status) + (reason.empty() ? "" : " ") + std::string(reason));
    }
    return {};
  };
  return plan;
}

Result<Bytes> fetch_archive(const DownloadPlan& plan) {
  auto client = http::Client::create(plan.client);
  if (!client) return tl::unexpected(client.error());
  auto response = client->get(plan.request);
  if (!response) return Err(kDownloadFailed + response.error());
  return std::move(response->body);
}

Result<Bytes> download(const std::string& url, std::stop_token stop) {
  DownloadPlan plan = download_plan(url);
  plan.request.stop = std::move(stop);
  return fetch_archive(plan);
}

namespace {

// From the version's name check on: the digest has been verified.
Result<std::optional<std::string>> stage_verified(const std::filesystem::path& root, const FrontendManifest& manifest,
                                                  const std::string& digest, ByteView archive,
                                                  const UnpackLimits& limits) {
  const std::string& name = manifest.version;
  if (!is_plain_name(name)) return Err("frontend bundle version is not a plain directory name: " + display_text(name));

  auto root_fd = fresh_staging(root);
  if (!root_fd) return tl::unexpected(root_fd.error());
  if (auto unpacked = unpack_tar_gz(archive, root / kStaging, limits); !unpacked) {
    return tl::unexpected(unpacked.error());
  }

  struct stat index {};
  const std::string index_path = std::string(kStaging) + "/index.html";
  if (::fstatat(root_fd->get(), index_path.c_str(), &index, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(index.st_mode)) {
    (void)dir_at::remove_tree(root_fd->get(), kStaging);
    return Err("frontend bundle is missing index.html");
  }

  auto versions = dir_at::open_or_make_dir(root_fd->get(), kVersions);
  if (!versions) return Err(os_error_text(versions.error()));
  (void)dir_at::remove_tree(versions->get(), name);
  if (::renameat(root_fd->get(), kStaging, versions->get(), name.c_str()) != 0) return Err(os_error_text(errno));
  // The record must never point at files still in the page cache only: after a power cut
  // they could come back empty. One flush of the file system covers every file and the rename.
  if (const int error = platform::os::flush_file_system(root_fd->get()); error != 0) {
    return Err("cannot flush the staged bundle to disk: " + os_error_text(error));
  }

  const ActiveVersion record{manifest.version, manifest.min_app_version, manifest.source_commit, digest,
                             manifest.generated_at};
  if (auto written = write_pending(root, record); !written) return tl::unexpected(written.error());
  return manifest.version;
}

Result<void> check_digest(const FrontendManifest& manifest, const std::string& digest) {
  const std::string expected = ascii_lower(utf8::trim_white_space(manifest.sha256));
  if (expected != digest) return Err("frontend bundle sha256 mismatch: expected " + expected + ", got " + digest);
  return {};
}

}  // namespace

Result<std::optional<std::string>> apply_bundle(const std::filesystem::path& root, const FrontendManifest& manifest,
                                                const ServedValues& served, const std::string& app_version,
                                                ByteView archive, const UnpackLimits& limits) {
  auto applicable = manifest_is_applicable(manifest, served, app_version);
  if (!applicable) return tl::unexpected(applicable.error());
  if (!*applicable) return std::nullopt;

  if (auto ready = initialize_sha256(); !ready) return Err(ready.error());
  const std::string digest = sha256_hex(archive);
  if (auto matches = check_digest(manifest, digest); !matches) return tl::unexpected(matches.error());
  return stage_verified(root, manifest, digest, archive, limits);
}

DownloadedArchive::DownloadedArchive(std::unique_ptr<resumable::LockedFolder> folder,
                                     std::unique_ptr<resumable::PartialFile> file, std::string digest)
    : folder_(std::move(folder)), file_(std::move(file)), digest_(std::move(digest)) {}
DownloadedArchive::DownloadedArchive(DownloadedArchive&&) noexcept = default;
DownloadedArchive& DownloadedArchive::operator=(DownloadedArchive&& other) noexcept {
  // The file goes before the folder whose lock guards it.
  file_ = std::move(other.file_);
  folder_ = std::move(other.folder_);
  digest_ = std::move(other.digest_);
  return *this;
}
DownloadedArchive::~DownloadedArchive() { file_.reset(); }

std::uint64_t DownloadedArchive::size() const { return file_->size(); }
int DownloadedArchive::fd() const { return file_->fd(); }

resumable::Options archive_download_options() {
  // The bounds of one request are the plan's, whichever way the archive is fetched.
  const DownloadPlan plan = download_plan({});
  return resumable::Options{
      .client = plan.client,
      .total = std::nullopt,
      .max_bytes = *plan.request.max_body_bytes,
      .truncate_at_limit = true,
      .resumes = 3,
      .resume_pause = 1s,
      .failure_prefix = kDownloadFailed,
      .client_prefix = "",
      .describe_status = status_text,
  };
}

Result<DownloadedArchive> download_archive(const std::filesystem::path& root, const std::string& url,
                                           std::stop_token stop, const resumable::Options& options) {
  if (auto client = http::Client::create(options.client); !client) return Err(client.error());
  if (auto ready = initialize_sha256(); !ready) return Err(ready.error());
  const std::filesystem::path folder_path = root / kDownload;
  if (auto made = create_private_folders(folder_path); !made) return Err(made.error());

  auto folder = std::make_unique<resumable::LockedFolder>();
  if (auto locked = folder->lock(folder_path, stop); !locked) {
    if (locked.error() == http::kCancelled) return Err(kDownloadFailed + locked.error());
    return Err(locked.error());
  }
  auto file = std::make_unique<resumable::PartialFile>(
      folder->fd(), folder_path, resumable::PartialNames{.file = kPartial, .record = kPartialRecord}, 0600);
  const resumable::Observer quiet;
  resumable::ResumableDownload download(url, options, stop, quiet, *file);
  auto digest = download.run();
  if (!digest) {
    if (download.resumable()) file->keep();
    if (digest.error() == http::kCancelled) return Err(kDownloadFailed + digest.error());
    return Err(digest.error());
  }
  return DownloadedArchive(std::move(folder), std::move(file), std::move(*digest));
}

Result<std::optional<std::string>> apply_downloaded(const std::filesystem::path& root, const FrontendManifest& manifest,
                                                    const ServedValues& served, const std::string& app_version,
                                                    const DownloadedArchive& archive, const UnpackLimits& limits) {
  auto applicable = manifest_is_applicable(manifest, served, app_version);
  if (!applicable) return tl::unexpected(applicable.error());
  if (!*applicable) return std::nullopt;
  if (auto matches = check_digest(manifest, archive.digest()); !matches) return tl::unexpected(matches.error());
  auto mapped = MappedFile::map(archive.fd(), archive.size());
  if (!mapped) return tl::unexpected(mapped.error());
  return stage_verified(root, manifest, archive.digest(), mapped->bytes(), limits);
}

}  // namespace tessaline::frontend_cache
