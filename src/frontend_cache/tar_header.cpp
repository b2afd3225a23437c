/*
 * Decodes single tar header blocks and pax record text into plain values, without reading any
 * stream. parse_header checks the checksum first, then the magic, then takes the name, type and
 * numeric fields. parse_number chooses GNU base-256 or octal text by the top bit of a field's
 * first byte. apply_pax_records walks one extended header's records and folds path, size and mtime
 * into overrides that the caller keeps until the entry they apply to.
 */
#include "frontend_cache/tar_header.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace tessaline::frontend_cache::tar {
namespace {

using Field = std::span<const std::uint8_t>;

// Header layout (POSIX.1-1988 ustar; GNU reuses the prefix area).
struct Span {
  std::size_t offset;
  std::size_t length;
};
// Each span ends inside the 512-byte block (the prefix, the furthest, ends at byte 500), so
// field() never reaches past it.
constexpr Span kName{0, 100}, kMode{100, 8}, kSize{124, 12}, kMtime{136, 12}, kChecksum{148, 8}, kMagic{257, 8},
    kPrefix{345, 155};
constexpr std::size_t kTypeOffset = 156;

Field field(Block block, Span span) { return block.subspan(span.offset, span.length); }

std::string text_field(Block block, Span span) {
  const Field f = field(block, span);
  // A field that fills its whole length without a NUL is taken whole, such as a 100-byte name.
  const auto end = std::find(f.begin(), f.end(), std::uint8_t{0});
  return std::string(f.begin(), end);
}

bool is_blank(std::uint8_t c) { return c == ' ' || c == 0; }

// Octal text: optional leading spaces, digits, then only spaces and NULs. All blank is 0.
std::optional<std::uint64_t> parse_octal(Field f) {
  std::size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  std::uint64_t value = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
    // Above max >> 3 (2^61 - 1) the shift by three would drop high bits; at or below it, shifting
    // and adding a digit still fits in 64 bits.
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 3)) return std::nullopt;
    value = (value << 3) | static_cast<std::uint64_t>(f[i] - '0');
  }
  // After the digits only spaces and NULs may follow, so "12 3" and "12x" fail, while an all-blank
  // field parses as 0.
  if (!std::all_of(f.begin() + static_cast<std::ptrdiff_t>(i), f.end(), is_blank)) return std::nullopt;
  return value;
}

// GNU base-256: the first byte's top bit marks it, its next bit is the sign, and the rest is
// a big-endian two's-complement number.
std::optional<std::int64_t> parse_base256(Field f) {
  const bool negative = (f[0] & 0x40) != 0;
  const std::uint8_t fill = negative ? 0xff : 0x00;
  auto byte_at = [&](std::size_t i) -> std::uint8_t {
    if (i > 0) return f[i];
    // The marker bit of the first byte is replaced by the sign: cleared for a positive number, set
    // for a negative one so that the byte joins the sign extension.
    return negative ? static_cast<std::uint8_t>(f[0] | 0x80) : static_cast<std::uint8_t>(f[0] & 0x7f);
  };
  // Everything before the last eight bytes must be sign extension.
  const std::size_t start = f.size() > 8 ? f.size() - 8 : 0;
  for (std::size_t i = 0; i < start; ++i) {
    if (byte_at(i) != fill) return std::nullopt;
  }
  std::uint64_t bits = negative ? ~std::uint64_t{0} : 0;
  for (std::size_t i = start; i < f.size(); ++i) bits = (bits << 8) | byte_at(i);
  const auto value = static_cast<std::int64_t>(bits);
  // When the top bit of the last eight bytes disagrees with the sign, the number needs more than
  // 64 bits and is refused.
  if ((value < 0) != negative) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_number(Field f) {
  if ((f[0] & 0x80) != 0) return parse_base256(f);
  const auto octal = parse_octal(f);
  // Octal above the int64 maximum is refused, so every result fits the signed type that base-256
  // also uses.
  if (!octal || *octal > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(*octal);
}

bool checksum_matches(Block block) {
  const auto stored = parse_octal(field(block, kChecksum));
  if (!stored) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    // The stored checksum is counted as eight spaces (8 × 32 = 256), as when the writer computed
    // it.
    const bool in_field = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.length;
    const std::uint8_t c = in_field ? ' ' : block[i];
    unsigned_sum += c;
    // The signed sum counts bytes from 0x80 upward as negative; only a non-negative signed sum can
    // equal a stored value.
    signed_sum += static_cast<std::int8_t>(c);
  }
  return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars reports values above 2^64 - 1 as an error, so a 21-digit size fails here.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// "[-]seconds[.fraction]"; digits of the fraction past nanoseconds are dropped.
std::optional<Timestamp> parse_pax_time(std::string_view s) {
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  const auto dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  const auto seconds = parse_decimal(whole);
  // An empty seconds part fails parse_decimal, so ".5" is refused; so is "5.", because its empty
  // fraction fails all_digits.
  if (!seconds || *seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  std::uint32_t nanoseconds = 0;
  if (dot != std::string_view::npos) {
    const std::string_view fraction = s.substr(dot + 1);
    if (!all_digits(fraction)) return std::nullopt;
    // Exactly nine digits are taken, and shorter fractions are padded with zeros: ".25" gives
    // 250000000 nanoseconds.
    for (std::size_t i = 0; i < 9; ++i) {
      nanoseconds = nanoseconds * 10 + (i < fraction.size() ? static_cast<std::uint32_t>(fraction[i] - '0') : 0);
    }
  }
  Timestamp t{static_cast<std::int64_t>(*seconds), nanoseconds};
  if (negative) {
    // -1.25 is 1.25 seconds before the epoch: -2 s + 0.75 s.
    t.seconds = -t.seconds;
    if (t.nanoseconds != 0) {
      t.seconds -= 1;
      t.nanoseconds = 1'000'000'000 - t.nanoseconds;
    }
  }
  return t;
}

}  // namespace

bool is_zero_block(Block block) {
  return std::all_of(block.begin(), block.end(), [](std::uint8_t c) { return c == 0; });
}

Result<Header> parse_header(Block block) {
  if (!checksum_matches(block)) return Err("checksum mismatch");
  const Field magic = field(block, kMagic);
  static constexpr std::uint8_t kPosix[] = {'u', 's', 't', 'a', 'r', 0};
  static constexpr std::uint8_t kGnu[] = {'u', 's', 't', 'a', 'r', ' ', ' ', 0};
  // POSIX is matched on its six magic bytes only, so the two version bytes after them are not
  // checked; GNU is matched on all eight.
  const bool posix = std::equal(std::begin(kPosix), std::end(kPosix), magic.begin());
  const bool gnu = std::equal(std::begin(kGnu), std::end(kGnu), magic.begin());
  if (!posix && !gnu) return Err("not a ustar header");

  Header header;
  header.name = text_field(block, kName);
  // Only the POSIX form has a prefix; in a GNU header that area holds other fields and is not
  // read.
  if (posix) {
    const std::string prefix = text_field(block, kPrefix);
    if (!prefix.empty()) header.name = prefix + "/" + header.name;
  }
  // The type byte is kept as it is; which types are accepted is left to the caller.
  header.type = static_cast<char>(block[kTypeOffset]);

  const auto size = parse_number(field(block, kSize));
  // Base-256 can encode a negative number, which a size or mode cannot be.
  if (!size || *size < 0) return Err("bad size field");
  header.size = static_cast<std::uint64_t>(*size);
  const auto mode = parse_number(field(block, kMode));
  if (!mode || *mode < 0) return Err("bad mode field");
  // Only the permission, setuid, setgid and sticky bits (07777) are kept.
  header.mode = static_cast<std::uint32_t>(*mode & 07777);
  const auto mtime = parse_number(field(block, kMtime));
  if (!mtime) return Err("bad mtime field");
  header.mtime = *mtime;
  return header;
}

Result<void> apply_pax_records(std::string_view records, PaxOverrides& overrides) {
  while (!records.empty()) {
    const auto space = records.find(' ');
    if (space == std::string_view::npos) return Err("malformed record");
    const auto length = parse_decimal(records.substr(0, space));
    // Worked example: "12 path=abc\n" is 2 + 1 + 8 + 1 = 12 bytes. The length must exceed the
    // digits and the space so that the newline fits, and must not run past the remaining text.
    if (!length || *length <= space + 1 || *length > records.size()) return Err("malformed record");
    const std::string_view record = records.substr(0, static_cast<std::size_t>(*length));
    records.remove_prefix(static_cast<std::size_t>(*length));
    if (record.back() != '\n') return Err("malformed record");
    // The body leaves out the length, the space and the trailing newline.
    const std::string_view body = record.substr(space + 1, record.size() - space - 2);
    const auto equals = body.find('=');
    // The key is split at the first '=', so later '=' signs stay in the value; an empty key is
    // malformed.
    if (equals == std::string_view::npos || equals == 0) return Err("malformed record");
    const std::string_view key = body.substr(0, equals);
    const std::string_view value = body.substr(equals + 1);

    if (key == "path") {
      // A later record for the same key overwrites the earlier one, and an empty value clears it.
      overrides.path = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "size") {
      if (value.empty()) {
        overrides.size.reset();
      } else if (const auto size = parse_decimal(value)) {
        overrides.size = *size;
      } else {
        return Err("bad size value");
      }
    } else if (key == "mtime") {
      if (value.empty()) {
        overrides.mtime.reset();
      } else if (const auto mtime = parse_pax_time(value)) {
        overrides.mtime = *mtime;
      } else {
        return Err("bad mtime value");
      }
    } else if (key.starts_with("GNU.sparse.")) {
      overrides.sparse = true;
    }
  }
  return {};
}

std::string type_name(char type) {
  switch (type) {
    case '0':
    case '\0':
      return "Regular";
    case '1':
      return "Link";
    case '2':
      return "Symlink";
    case '3':
      return "Char";
    case '4':
      return "Block";
    case '5':
      return "Directory";
    case '6':
      return "Fifo";
    case '7':
      return "Continuous";
    case 'x':
      return "XHeader";
    case 'g':
      return "XGlobalHeader";
    case 'L':
      return "GNULongName";
    case 'K':
      return "GNULongLink";
    case 'S':
      return "GNUSparse";
    default:
      // The byte is printed as unsigned, so 0xff gives "Other(255)" rather than a negative number.
      return "Other(" + std::to_string(static_cast<unsigned char>(type)) + ")";
  }
}

}  // namespace tessaline::frontend_cache::tar
