/*
 * Sets up a release server, a signer and a temporary "bin" folder holding an executable for the
 * updater tests, and reads back what an update left behind. The constructor writes the old
 * program. `publish` signs a release, unless its signature is given, and serves both the release
 * document and the package. `settings` points the updater at that document, the signer's public
 * key and the executable. Tests then look at the executable's text, its stat, the folder and the
 * paths the server was asked for.
 */
#include "updater_fixture.h"

#include <algorithm>

#include "support/files.h"
#include "support/json.h"

namespace tessaline::updater::testing {

// Fills `size` bytes from an xorshift generator with a fixed seed, so each call of the same size
// yields the same package.
std::string package_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 2463534242u;
  for (auto& b : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    b = static_cast<char>(state);
  }
  return bytes;
}

UpdateFixture::UpdateFixture(tessaline::testing::TlsServer::Transport transport) : server({.transport = transport}) {
  // The constructor writes the old program and marks it 0755, so the updater finds a writable,
  // executable file; tests change the mode afterwards when they need another one.
  std::filesystem::create_directories(dir_.path() / "bin");
  dir_.write("bin/tessaline", kInstalled);
  ::chmod(executable().c_str(), 0755);
}

void UpdateFixture::publish(const PublishedRelease& release) {
  const std::string file_name = release.file_name.value_or("tessaline-" + release.version);
  const std::string package_path = "/packages/" + file_name;
  // A given signature is used as is, even an empty one; otherwise the signer signs `package`, by
  // default with a trusted comment naming the file and the version.
  const std::string signature =
      release.signature ? *release.signature
                        : signer.signature_base64(
                              byte_view(release.package),
                              {release.algorithm, release.trusted_comment.value_or(
                                                      trusted_comment(file_name, release.version))});
  Json document = Json::object();
  document["version"] = release.version;
  document["notes"] = "Release " + release.version;
  // A fixed date, so check results can be compared as exact JSON text.
  document["pub_date"] = "2025-01-31T12:00:00Z";
  document["platforms"][release.platform] = Json{{"signature", signature}, {"url", server.url(package_path)}};
  server.route(kDocumentPath, {.body = document.dump()});
  server.route(package_path, release.package_route.value_or(tessaline::testing::Route{.body = release.package}));
}

UpdaterSettings UpdateFixture::settings() const {
  return UpdaterSettings{.endpoint = server.url(kDocumentPath),
                         .public_key = signer.public_key_base64(),
                         .platform = "linux-x86_64",
                         .executable = executable(),
                         .package_manager = packages,
                         .bounds = bounds};
}

std::string UpdateFixture::installed() const {
  auto text = read_file_text(executable());
  // A read failure becomes a marked string instead of an error, so equality checks fail with the
  // reason shown.
  return text ? *text : "<unreadable: " + text.error().text() + ">";
}

struct stat UpdateFixture::installed_stat() const {
  struct stat info {};
  ::stat(executable().c_str(), &info);
  return info;
}

std::vector<std::string> UpdateFixture::folder() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "bin")) {
    names.push_back(entry.path().filename().native());
  }
  // Sorted, so tests can compare the folder's names against a fixed vector whatever order the
  // directory lists them in.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> UpdateFixture::requested_paths() const {
  std::vector<std::string> paths;
  for (const auto& request : server.requests()) paths.push_back(request.target);
  return paths;
}

}  // namespace tessaline::updater::testing
