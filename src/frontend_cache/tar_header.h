// The tar formats the bundle archives come in, block by block: ustar and GNU headers, pax
// extended header records, and the names of the entry types the staging refuses. Pure
// functions of their input; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tessaline::frontend_cache::tar {

inline constexpr std::size_t kBlockSize = 512;
using Block = std::span<const std::uint8_t, kBlockSize>;

struct Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const Timestamp&) const = default;
};

// One header block, as written; pax records and GNU long names are applied by the caller.
struct Header {
  // POSIX ustar: prefix + "/" + name when the prefix is set. GNU: the name field alone (its
  // prefix area holds other fields). Each field ends at its first NUL.
  std::string name;
  char type = '0';
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  std::int64_t mtime = 0;
};

// True for the all-zero block that ends an archive.
bool is_zero_block(Block block);

// Decodes a header block: the checksum must match (the unsigned sum, or the signed one some
// old writers used), the magic must be POSIX "ustar\0" or GNU "ustar  \0", and the numeric
// fields octal text or GNU base-256 (a negative size is refused). Errors are short reasons
// ("checksum mismatch", "not a ustar header", "bad size field") for the caller to place.
Result<Header> parse_header(Block block);

// What pax "x" records change for the entry that follows them.
struct PaxOverrides {
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
  std::optional<Timestamp> mtime;
  // A GNU.sparse.* key: the entry is a sparse file in the pax form of GNU's sparse formats.
  bool sparse = false;
};

// Applies the records of one pax extended header ("<length> <key>=<value>\n" each, the
// length counting the whole record) onto `overrides`. "path", "size" (decimal) and "mtime"
// (decimal seconds, optional fraction) are read; an empty value removes an earlier override;
// other keys are ignored. Errors name the fault ("malformed record", "bad size value").
Result<void> apply_pax_records(std::string_view records, PaxOverrides& overrides);

// The name an entry type goes by in "unsupported bundle entry type: <name>": "Link",
// "Symlink", "Char", "Block", "Fifo", "Continuous", "XGlobalHeader", "GNUSparse", else
// "Other(<the flag byte in decimal>)".
std::string type_name(char type);

}  // namespace tessaline::frontend_cache::tar
