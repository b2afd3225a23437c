// Build-time tool: compresses every regular file of a folder with Brotli and writes
//   - a blob with the compressed streams back to back, and
//   - a C++ source that pulls the blob in with .incbin and defines the lookup table.
// No file bytes pass through the compiler, so a large dashboard compiles in seconds.
//
// Compressed streams are cached by content hash and quality under --cache, because
// quality 11 runs at about 1 MB/s and most rebuilds change few files.
//
// usage: embed_assets --dir DIR --blob OUT.bin --source OUT.cpp --symbol NAME
//                     [--quality 0-11] [--cache DIR]
#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <brotli/encode.h>

#include "frontend_protocol/content_type.h"
#include "support/embedded.h"
#include "support/files.h"
#include "support/sha256.h"

namespace fs = std::filesystem;
using tessaline::frontend_protocol::content_type_for;
using tessaline::embedded_key_hash;

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "embed_assets: %s\n", message.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  auto content = tessaline::read_file_text(path);
  if (!content) fail("cannot read " + path.string() + ": " + content.error().text());
  return std::move(*content);
}

// An identical file is left untouched, so that its timestamp does not force a recompile.
void write_if_changed(const fs::path& path, const std::string& content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (auto r = tessaline::write_if_changed(path, tessaline::byte_view(content)); !r) fail(r.error());
}

std::string compress(const std::string& bytes, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 1024, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    fail("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string compress_cached(const std::string& bytes, int quality, const fs::path& cache) {
  if (cache.empty()) return compress(bytes, quality);
  if (auto ready = tessaline::initialize_sha256(); !ready) fail(ready.error());
  const fs::path entry =
      cache / (tessaline::sha256_hex(tessaline::byte_view(bytes)) + "-q" + std::to_string(quality) + ".br");
  auto cached = tessaline::read_file_text(entry);
  if (cached) return std::move(*cached);
  if (!cached.error().missing()) fail("cannot read " + entry.string() + ": " + cached.error().text());
  std::string compressed = compress(bytes, quality);
  // Entries are trusted by name alone, so one must never be seen half written: a build
  // killed here, or another build filling the same cache, leaves the old state or a whole
  // entry.
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (auto r = tessaline::atomic_replace(entry, tessaline::byte_view(compressed)); !r) fail(r.error());
  return compressed;
}

// A C++ string literal for arbitrary bytes; octal escapes cannot swallow a following digit
// the way hex escapes can, as long as they are always three digits long.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::strchr("/._-+ ;=@", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
    }
  }
  return out + "\"";
}

struct Entry {
  std::uint64_t hash;
  std::string key;
  std::uint64_t offset;
  std::uint32_t compressed_size;
  std::uint32_t size;
  std::string mime;
};

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args{{"--quality", "11"}};
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* required : {"--dir", "--blob", "--source", "--symbol"}) {
    if (!args.count(required)) fail(std::string("missing ") + required);
  }
  const fs::path dir = args["--dir"];
  const fs::path cache = args.count("--cache") ? fs::path(args["--cache"]) : fs::path();
  const int quality = std::stoi(args["--quality"]);
  const std::string symbol = args["--symbol"];

  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  if (ec) fail("cannot walk " + dir.string() + ": " + ec.message());
  std::sort(files.begin(), files.end());

  std::string blob;
  std::vector<Entry> entries;
  for (const auto& file : files) {
    const std::string key = "/" + fs::relative(file, dir).generic_string();
    const std::string bytes = read_file(file);
    const std::string compressed = compress_cached(bytes, quality, cache);
    if (bytes.size() > UINT32_MAX || compressed.size() > UINT32_MAX) fail(key + " is too large");
    entries.push_back({embedded_key_hash(key), key, blob.size(), static_cast<std::uint32_t>(compressed.size()),
                       static_cast<std::uint32_t>(bytes.size()), std::string(content_type_for(key))});
    blob += compressed;
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.hash, a.key) < std::tie(b.hash, b.key);
  });
  write_if_changed(args["--blob"], blob);

  const std::string blob_path = fs::absolute(args["--blob"]).string();
  if (blob_path.find_first_of("\"\\\n") != std::string::npos) fail("unusable blob path " + blob_path);
  std::ostringstream src;
  src << "// Generated by embed_assets from " << dir.generic_string() << ". Do not edit.\n"
      << "#include <cstdint>\n#include \"support/embedded.h\"\n\n"
      << "extern \"C\" const std::uint8_t " << symbol << "_blob[];\n"
      << "__asm__(\".section .rodata\\n\"\n"
      << "        \".balign 16\\n\"\n"
      << "        \".type " << symbol << "_blob, @object\\n\"\n"
      << "        \"" << symbol << "_blob:\\n\"\n"
      << "        \".incbin \\\"" << blob_path << "\\\"\\n\"\n"
      << "        \".byte 0\\n\"\n"
      << "        \".previous\\n\");\n\n"
      << "namespace {\nusing tessaline::EmbeddedEntry;\n"
      << "constexpr EmbeddedEntry kEntries[] = {\n";
  for (const auto& e : entries) {
    src << "    {0x" << std::hex << e.hash << std::dec << "ULL, " << literal(e.key) << ", " << e.offset << "ULL, "
        << e.compressed_size << "U, " << e.size << "U, " << literal(e.mime) << "},\n";
  }
  if (entries.empty()) src << "    {0, \"\", 0, 0, 0, \"\"},\n";
  src << "};\n}  // namespace\n\n"
      << "const tessaline::EmbeddedTable& " << symbol << "() {\n"
      << "  static const tessaline::EmbeddedTable table{\n"
      << "      std::span<const EmbeddedEntry>(kEntries, " << entries.size() << "), " << symbol << "_blob, "
      << blob.size() << "ULL};\n"
      << "  return table;\n}\n";
  write_if_changed(args["--source"], src.str());
  return 0;
}
