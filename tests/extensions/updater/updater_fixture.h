// A release server on 127.0.0.1 (plain HTTP, or https) with a signed release of the application, and an
// installed executable in a temporary folder, for the updater's tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "extensions/updater/updater.h"
#include "minisign_signer.h"
#include "platform/mock/fake_package_manager.h"
#include "test_support.h"
#include "tls_server.h"

namespace tessaline::updater::testing {

// The signer shared with the other tests of signed files.
using tessaline::testing::base64;
using tessaline::testing::TestSigner;
using tessaline::testing::trusted_comment;

inline constexpr const char* kRunningVersion = "0.126.5";
inline constexpr const char* kDocumentPath = "/tessaline-releases/latest.json";
inline constexpr const char* kInstalled = "old program\n";

// A package as large as a small program, with no two neighbouring chunks alike.
std::string package_bytes(std::size_t size);

struct PublishedRelease {
  std::string version = "0.127.0";
  std::string package = package_bytes(300 * 1024);
  // The last part of the package's URL; by default "tessaline-<version>".
  std::optional<std::string> file_name;
  SignatureAlgorithm algorithm = SignatureAlgorithm::prehashed;
  // The trusted comment of the default signature; by default it names `file_name` and `version`.
  std::optional<std::string> trusted_comment;
  // The signature as the document carries it; by default the signer's over `package` with the
  // algorithm and trusted comment above.
  std::optional<std::string> signature;
  std::string platform = "linux-x86_64";
  // The package as the server sends it; by default `package`.
  std::optional<tessaline::testing::Route> package_route;
};

class UpdateFixture {
 public:
  // The release server speaks plain HTTP unless told otherwise.
  using Transport = tessaline::testing::TlsServer::Transport;
  explicit UpdateFixture(Transport transport = Transport::http);

  // Puts `release` on the server: the document and its package, at "/packages/<file name>".
  void publish(const PublishedRelease& release);
  UpdaterSettings settings() const;

  std::filesystem::path executable() const { return dir_.path() / "bin" / "tessaline"; }
  std::string installed() const;
  struct stat installed_stat() const;
  // The names in the executable's folder.
  std::vector<std::string> folder() const;
  std::vector<std::string> requested_paths() const;

  tessaline::testing::TlsServer server;
  TestSigner signer;
  std::shared_ptr<platform::mock::FakePackageManager> packages =
      std::make_shared<platform::mock::FakePackageManager>();
  UpdaterBounds bounds;

 private:
  tessaline::testing::TempDir dir_;
};

}  // namespace tessaline::updater::testing
