/*
 * Finds an embedded file by hashing its key and binary-searching the table, which is sorted by
 * (hash, key). It then decompresses the file's Brotli stream into a new buffer.
 */
#include "support/embedded.h"

#include <algorithm>
#include <string>
#include <tuple>

#include <brotli/decode.h>

namespace tessaline {

const EmbeddedEntry* AssetTable::find(std::string_view key) const {
  const std::uint64_t hash = embedded_key_hash(key);
  const auto entries = table_.entries;
  // Tuples compare hash first and key second, so entries whose hashes collide are still ordered by
  // key and lower_bound lands on the first candidate.
  auto it = std::lower_bound(entries.begin(), entries.end(), std::tie(hash, key),
                             [](const EmbeddedEntry& e, const auto& wanted) {
                               return std::tie(e.key_hash, e.key) < wanted;
                             });
  // lower_bound only gives the first entry not less than the wanted key, so both parts of the key
  // are checked for an exact match.
  if (it == entries.end() || it->key_hash != hash || it->key != key) return nullptr;
  return &*it;
}

std::optional<Asset> AssetTable::lookup(std::string_view relative) const {
  std::string key;
  key.reserve(relative.size() + 1);
  key.push_back('/');
  key.append(relative);
  const EmbeddedEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  // A stream that would reach past the end of the blob is refused before any bytes are read from
  // it.
  if (entry->offset + entry->compressed_size > table_.blob_size) return std::nullopt;

  Asset asset;
  asset.mime = entry->mime;
  // Sized up front so the decoder writes straight into the answer; resize value-initialises,
  // which costs one memset next to the decompression itself.
  asset.bytes.resize(entry->size);
  // The size goes in as the buffer's capacity and comes back as the count written; a stream that
  // decodes to another length is treated as a failure.
  std::size_t decoded = entry->size;
  const auto status = BrotliDecoderDecompress(entry->compressed_size, table_.blob + entry->offset,
                                              &decoded, asset.bytes.data());
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry->size) return std::nullopt;
  return asset;
}

}  // namespace tessaline
