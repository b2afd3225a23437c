// Files compressed with Brotli at build time and linked into the
// executable by tools/embed_assets (see cmake/EmbedAssets.cmake). Read-only; lookups from
// any number of threads need no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "support/bytes.h"

namespace tessaline {

// One embedded file. `key` is the path under the embedded folder with one leading "/".
struct EmbeddedEntry {
  std::uint64_t key_hash;  // embedded_key_hash(key)
  std::string_view key;
  std::uint64_t offset;           // into the blob
  std::uint32_t compressed_size;  // Brotli stream length
  std::uint32_t size;             // decompressed length
  std::string_view mime;
};

// What the embedder generates: entries sorted by (key_hash, key), and the blob they point into.
struct EmbeddedTable {
  std::span<const EmbeddedEntry> entries;
  const std::uint8_t* blob;
  std::size_t blob_size;
};

// FNV-1a, 64 bit. The embedder and the lookup must agree on it.
constexpr std::uint64_t embedded_key_hash(std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : key) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

struct Asset {
  Bytes bytes;
  std::string_view mime;
  // Never set by this build (no content security policy is configured); kept so callers
  // visibly ignore it.
  std::optional<std::string_view> csp;
};

class AssetTable {
 public:
  explicit AssetTable(EmbeddedTable table) : table_(table) {}

  // `relative` has no leading "/" ("index.html", "assets/App.js"). The key is "/" + relative,
  // matched exactly (case included). Decompresses into a new buffer on every call; nothing
  // when the key is absent or its stream does not decompress to its recorded size.
  std::optional<Asset> lookup(std::string_view relative) const;

  std::size_t size() const { return table_.entries.size(); }
  const EmbeddedTable& table() const { return table_; }

 private:
  const EmbeddedEntry* find(std::string_view key) const;

  EmbeddedTable table_;
};

}  // namespace tessaline
