// Fuzz target: the input is a request URI (or a bare path) for the tessaline-app scheme.
//
// `serve` runs against a bundle directory made once per process (files, a subdirectory, a
// symbolic link inside the bundle, a file whose name needs percent-encoding) and a small
// embedded table. Beside the bundle, in its parent directory, lie files whose bytes no
// response may ever carry: reaching them would mean a request escaped the bundle. Any broken
// invariant aborts, so libFuzzer and the corpus replay both report it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "support/embedded.h"
#include "frontend_protocol/serve.h"

const tessaline::EmbeddedTable& fuzz_builtin_assets();

namespace {

namespace fs = std::filesystem;
using tessaline::Bytes;
using tessaline::AssetTable;
using tessaline::frontend_protocol::Headers;
using tessaline::frontend_protocol::Request;
using tessaline::frontend_protocol::Response;
using tessaline::frontend_protocol::Sources;

// Unique enough that no served file or embedded asset can hold it by chance.
constexpr std::string_view kSentinel = "SENTINEL-7f3c91e0-outside-the-bundle";

[[noreturn]] void violated(std::string_view what, std::string_view uri) {
  std::fprintf(stderr, "serve_path_fuzz: %.*s\n  uri (%zu bytes): ", static_cast<int>(what.size()),
               what.data(), uri.size());
  for (unsigned char c : uri) std::fprintf(stderr, c >= 0x20 && c < 0x7f && c != '\\' ? "%c" : "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

bool contains(const Bytes& haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Whether `s` is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t width = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3
                                   : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (width == 0 || i + width > s.size()) return false;
    for (std::size_t k = 1; k < width; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      unsigned lo = 0x80, hi = 0xBF;
      if (k == 1 && b == 0xE0) lo = 0xA0;
      if (k == 1 && b == 0xED) hi = 0x9F;
      if (k == 1 && b == 0xF0) lo = 0x90;
      if (k == 1 && b == 0xF4) hi = 0x8F;
      if (c < lo || c > hi) return false;
    }
    i += width;
  }
  return true;
}

class Fixture {
 public:
  Fixture() {
    char pattern[] = "/tmp/serve-path-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    root_ = pattern;
    bundle_ = root_ / "bundle";
    // Beside the bundle: what "..", an encoded slash or an absolute path would reach.
    write(root_ / "secret.txt", kSentinel);
    write(root_ / "index.html", kSentinel);
    write(root_ / "bundle-old" / "index.html", kSentinel);  // shares the bundle's name prefix
    write(root_ / "assets" / "app.js", kSentinel);

    write(bundle_ / "index.html", "bundle: index");
    write(bundle_ / "assets" / "app.js", "bundle: app.js");
    write(bundle_ / "assets" / "nested" / "deep.css", "bundle: deep.css");
    write(bundle_ / "caf\xC3\xA9.txt", "bundle: cafe");
    write(bundle_ / "100%.txt", "bundle: hundred");
    write(bundle_ / "sp ace.json", "bundle: space");
    write(bundle_ / ".well-known" / "x", "bundle: well-known");
    fs::create_directories(bundle_ / "settings");
    fs::create_symlink("assets/app.js", bundle_ / "link.js");
    fs::create_directory_symlink("assets", bundle_ / "alias");

    for (const auto& entry : fs::recursive_directory_iterator(bundle_)) {
      if (entry.is_regular_file()) known_bodies_.insert(read(entry.path()));
    }
    for (const auto& e : builtin_.table().entries) {
      auto asset = builtin_.lookup(std::string_view(e.key).substr(1));
      if (!asset) violated("an embedded asset does not decompress", e.key);
      if (contains(asset->bytes, kSentinel)) violated("the sentinel is embedded", e.key);
      known_bodies_.insert(std::string(asset->bytes.begin(), asset->bytes.end()));
    }
  }

  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  Sources with_bundle() const {
    return Sources{&builtin_, [dir = bundle_] { return std::optional<fs::path>(dir); }};
  }
  Sources builtin_only() const { return Sources{&builtin_, {}}; }

  bool known_body(const Bytes& body) const {
    return known_bodies_.count(std::string(body.begin(), body.end())) != 0;
  }

 private:
  static void write(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      std::abort();
    }
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root_;
  fs::path bundle_;
  AssetTable builtin_{fuzz_builtin_assets()};
  std::set<std::string> known_bodies_;
};

void check_response(const Fixture& fixture, const Response& r, std::string_view uri) {
  if (contains(r.body, kSentinel)) violated("a response carries a file from outside the bundle", uri);
  if (r.status == 404) {
    if (!r.headers.empty()) violated("404 with headers", uri);
    if (r.body != Bytes{'n', 'o', 't', ' ', 'f', 'o', 'u', 'n', 'd'}) violated("404 body is not \"not found\"", uri);
    return;
  }
  if (r.status != 200) violated("status is neither 200 nor 404", uri);
  if (r.headers.size() != 2 || r.headers[0].first != "Content-Type" || r.headers[0].second.empty() ||
      r.headers[1] != Headers::value_type{"Cache-Control", "no-cache"}) {
    violated("200 without exactly Content-Type then Cache-Control: no-cache", uri);
  }
  if (!fixture.known_body(r.body)) violated("200 with a body that is no bundle file or built-in asset", uri);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fixture;
  const std::string uri(reinterpret_cast<const char*>(data), size);

  // The steps on their own: what the disk step is finally given must be sane.
  const std::string path = tessaline::frontend_protocol::uri_path(uri);
  if (path.empty() || path.find_first_of("?#") != std::string::npos) violated("uri_path kept a query or fragment", uri);
  const std::string decoded = tessaline::frontend_protocol::percent_decode_lossy(path);
  if (!valid_utf8(decoded)) violated("percent_decode_lossy gave invalid UTF-8", uri);
  const auto [primary, secondary] = tessaline::frontend_protocol::candidates(decoded);
  for (const std::string* c : {&primary, &secondary}) {
    if (c->empty() || c->front() == '/') violated("a candidate is empty or absolute", uri);
  }

  const Request request{"GET", uri, {}};
  const Response from_bundle = tessaline::frontend_protocol::serve(fixture.with_bundle(), request);
  check_response(fixture, from_bundle, uri);
  const Response builtin = tessaline::frontend_protocol::serve(fixture.builtin_only(), request);
  check_response(fixture, builtin, uri);
  // A path the built-in table answers without a bundle is answered with one too.
  if (builtin.status == 200 && from_bundle.status != 200) violated("the bundle hid a built-in asset", uri);
  return 0;
}
