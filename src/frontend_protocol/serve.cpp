/*
 * Resolves one scheme request to a response. The URI's path is cut free of scheme, host, query and
 * fragment, percent-decoded, repaired as UTF-8, and turned into a primary and a secondary
 * candidate name. serve tries each candidate first as a file under the active bundle directory, if
 * the name passes disk_lookup_allowed, and then in the built-in asset table. It returns the first
 * hit with no-cache headers, or 404 when both candidates miss. The bundle directory is resolved
 * once per call, so both candidates see the same bundle, and nothing is kept between requests.
 */
#include "frontend_protocol/serve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "frontend_protocol/content_type.h"
#include "support/unique_fd.h"

namespace tessaline::frontend_protocol {
namespace {

constexpr std::string_view kIndex = "index.html";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Gives -1 for anything that is not a hex digit, so a '%' not followed by two hex digits is copied
// literally.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Also false past the end of `s`, so a sequence cut short by the end of input counts as invalid
// instead of reading beyond it.
bool in_range(std::string_view s, std::size_t i, unsigned lo, unsigned hi) {
  if (i >= s.size()) return false;
  const auto b = static_cast<unsigned char>(s[i]);
  return b >= lo && b <= hi;
}

// Replaces each maximal invalid subpart with one U+FFFD, the way browsers decode.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    // A width of 0 marks a lead byte that can never start a sequence: C0, C1, a stray continuation
    // byte 80..BF, or F5..FF.
    std::size_t width = 0;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      width = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      width = 3;
      // E0 needs A0..BF to exclude overlong three-byte forms, and ED stops at 9F to exclude
      // surrogates; likewise F0 starts at 90 (no overlong four-byte forms) and F4 stops at 8F
      // (nothing above U+10FFFF).
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      width = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    // A bad lead byte or a bad second byte is a one-byte invalid subpart: one U+FFFD, then
    // scanning resumes at the very next byte, which may itself start a valid sequence.
    if (width == 0 || !in_range(s, i + 1, lo, hi)) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // The second byte is already checked, so counting starts at 2; the loop stops at the first
    // byte that is not 80..BF.
    std::size_t good = 2;
    while (good < width && in_range(s, i + good, 0x80, 0xBF)) ++good;
    // A truncated sequence replaces the lead and all its good continuations with a single U+FFFD
    // and resumes at the byte that broke it: E2 82 41 gives good = 2, one U+FFFD, then 'A'.
    if (good < width) {
      out.append(kReplacement);
      i += good;
      continue;
    }
    out.append(s.substr(i, width));
    i += width;
  }
  return out;
}

// Reads a regular file whole; nothing for anything else (a directory, a FIFO, a missing file
// or a failed read), so the caller falls through to the next source.
std::optional<Bytes> read_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK so that a FIFO in a bundle cannot stall a worker in open().
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  // fstat on the descriptor checks the file actually opened, not whatever the path names a moment
  // later.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Read straight into the answer's buffer, one byte beyond the size so that the read that
  // sees the end needs no growth; a file that grows meanwhile still comes whole.
  Bytes bytes(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    // Reached only when the file yielded more than its stat size: a 10-byte file gets 11 bytes,
    // reads 10, then reads 0 and is trimmed to 10 without ever growing.
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n > 0) {
      used += static_cast<std::size_t>(n);
    } else if (n == 0) {
      bytes.resize(used);
      return bytes;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

}  // namespace

std::string uri_path(std::string_view uri) {
  std::string_view rest = uri;
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    const auto path_start = rest.find_first_of("/?#");
    rest = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string("/") : std::string(rest);
}

std::string percent_decode_lossy(std::string_view path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // The bound i + 2 < size keeps both hex digits inside the input, so a trailing "%4" is copied
    // as is.
    if (path[i] == '%' && i + 2 < path.size()) {
      const int hi = hex_value(path[i + 1]);
      const int lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Decoding can produce any byte, including NUL, '/' and "%2e%2e" as "..", so the checks in
        // disk_lookup_allowed look at the decoded name.
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(path[i]);
  }
  // The UTF-8 repair runs after decoding, so "%FF" ends up as U+FFFD rather than a raw byte.
  return utf8_lossy(bytes);
}

std::pair<std::string, std::string> candidates(std::string_view decoded_path) {
  // Every leading slash is stripped, so the name joins under the bundle as a relative path; with
  // an absolute right side, std::filesystem's operator/ would replace the bundle directory.
  const auto first = decoded_path.find_first_not_of('/');
  const std::string_view relative =
      first == std::string_view::npos ? std::string_view{} : decoded_path.substr(first);
  std::string primary(relative.empty() ? kIndex : relative);
  // The secondary is the name itself when path_extension reports an extension for it, else
  // index.html; when both come out equal, serve skips the second pass.
  std::string secondary(path_extension(relative, nullptr) ? relative : kIndex);
  return {std::move(primary), std::move(secondary)};
}

bool disk_lookup_allowed(std::string_view candidate) {
  if (candidate.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  // Splits on '/'. The <= and the std::min with size make the last segment, even an empty one, get
  // checked: "a/../b" fails on its middle segment, while "a..b" passes.
  while (start <= candidate.size()) {
    const auto end = std::min(candidate.find('/', start), candidate.size());
    if (candidate.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

Response ok(std::string_view content_type, Bytes body) {
  Response r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", std::string(content_type));
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.body = std::move(body);
  return r;
}

Response not_found() {
  Response r;
  r.status = 404;
  static constexpr std::string_view kBody = "not found";
  r.body.assign(kBody.begin(), kBody.end());
  return r;
}

Response serve(const Sources& sources, const Request& request) {
  // Both candidates come from the same decoded path, so the disk and built-in lookups agree on the
  // name.
  const auto [primary, secondary] = candidates(percent_decode_lossy(uri_path(request.uri)));
  // An empty resolver means no disk step at all; only the built-in table is asked.
  const std::optional<std::filesystem::path> bundle =
      sources.active_bundle ? sources.active_bundle() : std::nullopt;

  for (const std::string* candidate : {&primary, &secondary}) {
    // Asking the same sources twice for one name can only miss twice.
    if (candidate == &secondary && secondary == primary) break;
    // A name refused for disk lookup is still looked up in the built-in table below. The content
    // type comes from the candidate's name, not from the file's contents.
    if (bundle && disk_lookup_allowed(*candidate)) {
      if (auto bytes = read_regular_file(*bundle / *candidate)) {
        return ok(content_type_for(*candidate), std::move(*bytes));
      }
    }
    // The table supplies its own MIME type for each asset.
    if (sources.builtin != nullptr) {
      if (auto asset = sources.builtin->lookup(*candidate)) {
        return ok(asset->mime, std::move(asset->bytes));
      }
    }
  }
  // Both candidates missed in every source.
  return not_found();
}

}  // namespace tessaline::frontend_protocol
