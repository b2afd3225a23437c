#include "extensions/updater/updater.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "extensions/updater/install_target.h"
#include "extensions/updater/release.h"
#include "support/files.h"
#include "support/minisign.h"
#include "support/progress_throttle.h"
#include "support/semver.h"
#include "support/trusted_comment.h"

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

Result<Release> fetch_release(const UpdaterSettings& settings, const std::stop_token& stop) {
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
      .stop = stop,
  });
  if (!response) return Err("cannot fetch the release document: " + response.error());
  auto release =
      parse_release(std::string_view(reinterpret_cast<const char*>(response->body.data()), response->body.size()));
  if (!release) return Err("invalid release document: " + release.error());
  return release;
}

// What the trusted key vouches for about the offered package, read before it is fetched.
struct SignedPackage {
  const ReleasePackage* package = nullptr;
  MinisignSignature signature;
  TrustedComment comment;
};

// The release document and, when it offers a newer version, the package that the signature
// binds to that version. The document alone decides nothing: the version to install is the
// one the trusted comment names, which must be the document's, newer than the running one, and
// signed for the very file the document points at. Anything else is refused with its reason.
struct Judged {
  Release release;
  std::optional<SignedPackage> newer;
};

Result<SignedPackage> signed_package(const UpdaterSettings& settings, const MinisignPublicKey& key,
                                     const Release& release, const SemVer& current) {
  const ReleasePackage* package = release.package(settings.platform);
  if (package == nullptr) {
    return Err("the release " + release.version_text + " has no package for " + settings.platform);
  }
  if (package->signature.empty()) {
    return Err("the release " + release.version_text + " has no signature for " + settings.platform +
               "; nothing was installed");
  }
  auto signature = parse_signature_base64(package->signature);
  if (!signature) return Err("the package's signature is invalid: " + signature.error());
  if (auto signer = check_signer(key, *signature); !signer) {
    return Err("the package's signature is not trusted: " + signer.error());
  }
  if (auto vouched = verify_trusted_comment(key, *signature); !vouched) {
    return Err("the package's signature does not verify (" + vouched.error() + "); nothing was installed");
  }
  auto comment = parse_trusted_comment(signature->trusted_comment);
  if (!comment) return Err("the package's signature is invalid: " + comment.error());

  const std::string signed_version = comment->version.text();
  if (compare_precedence(comment->version, current) <= 0) {
    return Err("the package is signed as version " + signed_version + ", which is not newer than this " +
               current.text() + "; nothing was installed");
  }
  // Equal, build metadata included: the version shown to the user is the one installed.
  if (comment->version != release.version) {
    return Err("the package is signed as version " + signed_version + ", not as the release's " +
               release.version_text + "; nothing was installed");
  }
  // The document's URL, not where a redirect may lead: a download server may hand the file
  // out under a name of its own, and the document's URL is known before anything is fetched.
  const auto file = package_file_name(package->url);
  if (!file) return Err("the package's URL " + package->url + " names no file; nothing was installed");
  if (*file != comment->file) {
    return Err("the package is signed as the file \"" + comment->file + "\", not as \"" + *file +
               "\" (the last part of its URL); nothing was installed");
  }
  return SignedPackage{package, std::move(*signature), std::move(*comment)};
}

Result<Judged> judge_release(const UpdaterSettings& settings, const MinisignPublicKey& key,
                             std::string_view current_version, const std::stop_token& stop = {}) {
  auto current = running_version(current_version);
  if (!current) return Err(current.error());
  auto release = fetch_release(settings, stop);
  if (!release) return Err(release.error());
  Judged judged{std::move(*release), std::nullopt};
  if (compare_precedence(judged.release.version, *current) <= 0) return judged;
  auto package = signed_package(settings, key, judged.release, *current);
  if (!package) return Err(package.error());
  judged.newer = std::move(*package);
  return judged;
}

Result<MinisignPublicKey> trusted_key(const UpdaterSettings& settings) {
  auto key = parse_public_key_base64(settings.public_key);
  if (!key) return Err("the updater's public key is invalid: " + key.error());
  return key;
}

// A read-only mapping of a whole file, so that an "Ed" signature (over the file itself) is
// checked without a copy of the package on the heap.
class MappedFile {
 public:
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }

  // The file open as `fd`, which must hold exactly `size` bytes (a file that shrank under the
  // mapping would fault on access instead of failing).
  static Result<MappedFile> map(int fd, std::uint64_t size) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return Err(os_error_text(errno));
    if (static_cast<std::uint64_t>(info.st_size) != size) {
      return Err("it holds " + std::to_string(info.st_size) + " bytes, not the " + std::to_string(size) + " received");
    }
    if (size == 0) return MappedFile(nullptr, 0);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) return Err(os_error_text(errno));
    // Read once, front to back: the kernel may read ahead and drop what was read.
    (void)::madvise(data, size, MADV_SEQUENTIAL);
    return MappedFile(data, static_cast<std::size_t>(size));
  }

  ByteView bytes() const { return {static_cast<const std::uint8_t*>(data_), size_}; }

 private:
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_;
  std::size_t size_;
};

// Progress reports of one download: the first at 0, then no more often than the throttle and
// the byte step allow, the last with the whole size.
class PackageProgress {
 public:
  PackageProgress(const ProgressSink& sink, const Clock& clock) : sink_(sink), throttle_(clock) {}

  void start(std::optional<std::uint64_t> total, std::uint64_t max_bytes) {
    total_ = total;
    // About a hundred reports at most for a large package, one per 64 KiB for a small one.
    step_ = std::max<std::uint64_t>(step_, std::min(total.value_or(0), max_bytes) / 100);
    throttle_.force();
    report(0);
  }
  void received(std::uint64_t downloaded) {
    if (downloaded - reported_ >= step_ && throttle_.admit()) report(downloaded);
  }
  void finished(std::uint64_t downloaded) {
    if (downloaded == reported_) return;
    throttle_.force();
    report(downloaded);
  }

 private:
  void report(std::uint64_t downloaded) {
    reported_ = downloaded;
    if (sink_) sink_(downloaded, total_);
  }

  const ProgressSink& sink_;
  ProgressThrottle throttle_;
  std::optional<std::uint64_t> total_;
  std::uint64_t reported_ = 0;
  std::uint64_t step_ = 64 * 1024;
};

// Downloads the package into `file` and checks its signature, hashing it as it arrives for
// an "ED" signature and mapping the whole file for an "Ed" one.
Result<void> download_verified(const UpdaterSettings& settings, const std::string& url, const MinisignPublicKey& key,
                               const MinisignSignature& signature, FileReplacement& file,
                               const ProgressSink& progress, const std::stop_token& stop) {
  const UpdaterBounds& bounds = settings.bounds;
  auto client = http::Client::create(
      {.timeouts = {.connect = bounds.connect, .response = bounds.response, .total = bounds.package_total}});
  if (!client) return Err("download failed: " + client.error());

  const bool prehashed = signature.algorithm == SignatureAlgorithm::prehashed;
  PrehashState hash;
  PackageProgress reports(progress, settings.clock != nullptr ? *settings.clock : system_clock());
  std::uint64_t received = 0;
  std::optional<std::string> write_error;
  auto response = client->get({
      .url = url,
      .max_body_bytes = bounds.max_package_bytes,
      .on_body_limit = http::BodyLimit::fail,
      .keep_body = false,
      .on_head = [&](const http::ResponseHead& head) -> Result<void> {
        if (auto ok = expect_success(head); !ok) return ok;
        reports.start(head.content_length, bounds.max_package_bytes);
        return {};
      },
      .on_chunk = [&](const http::ResponseHead&, std::span<const std::uint8_t> data) -> Result<void> {
        if (auto written = file.write(data); !written) {
          write_error = "cannot install the update: " + written.error();
          return Err(*write_error);
        }
        if (prehashed) hash.update(data);
        received += data.size();
        reports.received(received);
        return {};
      },
      .stop = stop,
  });
  if (!response) return Err(write_error ? *write_error : "download failed: " + response.error());
  reports.finished(received);

  Result<void> verified;
  if (prehashed) {
    verified = verify_prehashed(key, signature, hash.finish());
  } else {
    auto mapped = MappedFile::map(file.fd(), received);
    if (!mapped) {
      return Err("cannot install the update: read " + file.temporary_path().string() + ": " + mapped.error());
    }
    verified = verify(key, signature, mapped->bytes());
  }
  if (!verified) {
    return Err("the package's signature does not verify (" + verified.error() + "); nothing was installed");
  }
  return {};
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

Result<UpdateCheck> check_for_update(const UpdaterSettings& settings, std::string_view current_version,
                                     std::stop_token stop) {
  auto key = trusted_key(settings);
  if (!key) return Err(key.error());
  auto judged = judge_release(settings, *key, current_version, stop);
  if (!judged) return Err(judged.error());
  if (!judged->newer) return UpdateCheck{};
  const Release& release = judged->release;
  return UpdateCheck{judged->newer->comment.version.text(), release.notes, release.date};
}

Result<std::string> download_and_install(const UpdaterSettings& settings, std::string_view current_version,
                                         const ProgressSink& progress, std::stop_token stop,
                                         std::stop_token cancel) {
  if (!settings.executable) return Err("cannot update: the location of the running application is unknown");
  const std::filesystem::path& executable = *settings.executable;
  if (!settings.package_manager) return Err("cannot update: no package manager to ask whether it owns the install");
  if (auto replaceable = check_replaceable(executable, *settings.package_manager, Identity::of_process());
      !replaceable) {
    return Err(replaceable.error());
  }
  auto key = trusted_key(settings);
  if (!key) return Err(key.error());

  auto judged = judge_release(settings, *key, current_version, stop);
  if (!judged) return Err(cancel.stop_requested() ? std::string(http::kCancelled) : judged.error());
  if (!judged->newer) {
    return Err("no newer version to install: the newest release is " + judged->release.version_text +
               " and this is " + std::string(current_version));
  }
  const SignedPackage& offered = *judged->newer;

  // The installed file's permission bits are kept as they are (0755 for a usual install): an
  // update never widens who may run the program. Until the commit the temporary file is all
  // that exists of the update, and it goes whenever this function returns early.
  auto file = FileReplacement::begin(executable);
  if (!file) return Err("cannot install the update: " + file.error());
  if (auto downloaded =
          download_verified(settings, offered.package->url, *key, offered.signature, *file, progress, stop);
      !downloaded) {
    return Err(cancel.stop_requested() ? std::string(http::kCancelled) : downloaded.error());
  }
  // A Cancel that came while the last bytes arrived or the signature was checked: the
  // temporary file goes with `file`, and the installed one stays.
  if (cancel.stop_requested()) return Err(std::string(http::kCancelled));
  if (auto replaced = file->commit(); !replaced) return Err("cannot install the update: " + replaced.error());
  return offered.comment.version.text();
}

}  // namespace tessaline::updater
