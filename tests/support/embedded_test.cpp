/*
 * Checks that AssetTable, built over an EmbeddedTable, finds an entry only by its exact,
 * case-sensitive relative path, gives each lookup its own copy of the bytes, and gives nothing for
 * a damaged entry. The first two tests read the five-entry table from test_builtin_assets.
 * HandMadeTable compresses one text with Brotli into its own blob and records a single entry for
 * it. A test can then alter that entry's fields before wrapping the table in an AssetTable, to
 * show that lookup refuses it.
 */
#include "support/embedded.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "test_support.h"

// Gives the embedded table the first two tests look up in; it holds five entries.
const tessaline::EmbeddedTable& test_builtin_assets();

namespace tessaline::frontend_protocol {
namespace {

using tessaline::testing::text;

TEST(BuiltinAssets, LooksUpEmbeddedFilesByExactKey) {
  const AssetTable table(test_builtin_assets());
  EXPECT_EQ(table.size(), 5u);

  struct Case {
    std::string relative;
    bool found;
    std::string mime;
    std::string body;
  };
  // The hand-made entry below is stored under "/a.txt" yet found as "a.txt", so a relative path is
  // matched with a slash in front and "/index.html" misses. "index" and "Index.html" show there is
  // no extension fallback or case folding, and "assets/App.CSS" is found only in its stored case.
  const Case cases[] = {
      {"index.html", true, "text/html; charset=utf-8", "<!doctype html><title>builtin</title>builtin index\n"},
      {"assets/x.js", true, "text/javascript; charset=utf-8", "console.log(\"builtin x\");\n"},
      {"assets/App.CSS", true, "text/css; charset=utf-8", "body{color:red}\n"},
      {"tessaline.svg", true, "image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n"},
      {"assets/missing.js", false, "", ""},
      {"settings", false, "", ""},
      {"index", false, "", ""},
      {"/index.html", false, "", ""},
      {"Index.html", false, "", ""},
      {"assets/app.css", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto asset = table.lookup(c.relative);
    ASSERT_EQ(asset.has_value(), c.found) << "relative: " << c.relative;
    if (!c.found) continue;
    EXPECT_EQ(asset->mime, c.mime) << "relative: " << c.relative;
    EXPECT_EQ(text(asset->bytes), c.body) << "relative: " << c.relative;
    // None of the builtin entries carries a content security policy.
    EXPECT_FALSE(asset->csp.has_value());
  }
}

TEST(BuiltinAssets, EveryLookupGivesItsOwnBuffer) {
  const AssetTable table(test_builtin_assets());
  auto first = table.lookup("assets/x.js");
  auto second = table.lookup("assets/x.js");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->bytes, second->bytes);
  // Equal content in different buffers: a lookup hands out an owned copy, not a view into the
  // table.
  EXPECT_NE(first->bytes.data(), second->bytes.data());
  first->bytes[0] = 'X';
  // Writing into one copy changes neither the table nor a later lookup.
  EXPECT_EQ(table.lookup("assets/x.js")->bytes, second->bytes);
}

// A table whose entries are built here, to show what a damaged entry gives.
struct HandMadeTable {
  // recorded_size is the uncompressed size written into the entry, while compressed_size is the
  // real Brotli output length, so a test can make the two disagree.
  explicit HandMadeTable(std::string_view content, std::uint32_t recorded_size) {
    // The buffer starts at Brotli's worst-case size plus slack; BrotliEncoderCompress lowers
    // `size` to the bytes it produced, and the blob is cut to that.
    blob.resize(BrotliEncoderMaxCompressedSize(content.size()) + 16);
    std::size_t size = blob.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                          reinterpret_cast<const std::uint8_t*>(content.data()), &size, blob.data());
    blob.resize(size);
    entry = EmbeddedEntry{embedded_key_hash("/a.txt"), "/a.txt", 0, static_cast<std::uint32_t>(size),
                          recorded_size, "text/plain; charset=utf-8"};
  }
  // The table views `entry` and `blob` in place, so this object must outlive any AssetTable built
  // from it.
  EmbeddedTable table() const { return EmbeddedTable{std::span(&entry, 1), blob.data(), blob.size()}; }

  Bytes blob;
  EmbeddedEntry entry;
};

// Each damaged case differs from the good one in one field: a recorded size one short of the 17
// bytes, a compressed stream cut by 2 bytes, or an offset of 1 that starts mid-stream and runs one
// byte past the blob. Lookup then gives nothing rather than partial bytes.
TEST(BuiltinAssets, DamagedEntriesGiveNothing) {
  const HandMadeTable good("hello hello hello", 17);
  EXPECT_EQ(text(AssetTable(good.table()).lookup("a.txt")->bytes), "hello hello hello");

  const HandMadeTable wrong_size("hello hello hello", 16);
  EXPECT_FALSE(AssetTable(wrong_size.table()).lookup("a.txt"));

  HandMadeTable truncated("hello hello hello", 17);
  truncated.entry.compressed_size -= 2;
  EXPECT_FALSE(AssetTable(truncated.table()).lookup("a.txt"));

  HandMadeTable out_of_blob("hello", 5);
  out_of_blob.entry.offset = 1;
  EXPECT_FALSE(AssetTable(out_of_blob.table()).lookup("a.txt"));
}

}  // namespace
}  // namespace tessaline::frontend_protocol
