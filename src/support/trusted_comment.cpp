/*
 * Splits the comment at tabs into at most three fields and matches each against its key in fixed
 * order. It then checks the timestamp, the file name and the version in turn, returning the first
 * failure. trusted_comment_text() writes the same form back.
 */
#include "support/trusted_comment.h"

#include <array>
#include <charconv>
#include <optional>

namespace tessaline {
namespace {

constexpr std::string_view kForm = "timestamp:<n>, file:<name> and version:<version>, separated by tabs";

// The value after `key` + ':' in `field`, or nothing when the field is another one.
std::optional<std::string_view> value_of(std::string_view field, std::string_view key) {
  // A field equal to the bare key fails the size test. "file:" passes with an empty value, which
  // parse_trusted_comment() rejects afterwards.
  if (field.size() <= key.size() || !field.starts_with(key) || field[key.size()] != ':') return std::nullopt;
  return field.substr(key.size() + 1);
}

}  // namespace

Result<TrustedComment> parse_trusted_comment(std::string_view text) {
  std::array<std::string_view, 3> fields;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const auto tab = text.find('\t', start);
    // Checked before storing, so a fourth field is an error even when it is empty. For example,
    // "a\tb\tc\t" yields four fields.
    if (count == fields.size()) {
      return Err("the trusted comment goes on after its version: it must be " + std::string(kForm));
    }
    // With no tab left, npos as the length takes the rest of the text.
    fields[count++] = text.substr(start, tab == std::string_view::npos ? tab : tab - start);
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  const std::array<std::string_view, 3> keys{"timestamp", "file", "version"};
  std::array<std::string_view, 3> values;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Too few fields fail at the first missing key. An empty text gives one empty field and the
    // error "names no timestamp".
    const auto value = i < count ? value_of(fields[i], keys[i]) : std::nullopt;
    if (!value) {
      return Err("the trusted comment names no " + std::string(keys[i]) + " where one belongs: it must be " +
                 std::string(kForm));
    }
    values[i] = *value;
  }

  TrustedComment comment;
  const std::string_view timestamp = values[0];
  // A value past 64 bits gives result_out_of_range, so "18446744073709551616" fails. An empty
  // value gives invalid_argument.
  const auto [end, ec] = std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), comment.timestamp);
  // from_chars takes no sign and no blank, but would stop at the first character that is no digit.
  if (ec != std::errc() || end != timestamp.data() + timestamp.size()) {
    return Err("the trusted comment's timestamp \"" + std::string(timestamp) + "\" is not a number of seconds");
  }
  if (values[1].empty()) return Err("the trusted comment's file name is empty");
  // Only '/' marks a path; any other character is accepted in the name.
  if (values[1].find('/') != std::string_view::npos) {
    return Err("the trusted comment's file \"" + std::string(values[1]) + "\" is a path, not a file name");
  }
  comment.file = std::string(values[1]);
  auto version = SemVer::parse(values[2]);
  if (!version) {
    return Err("the trusted comment's version \"" + std::string(values[2]) + "\" is not a semantic version");
  }
  comment.version = std::move(*version);
  return comment;
}

std::string trusted_comment_text(const TrustedComment& comment) {
  return "timestamp:" + std::to_string(comment.timestamp) + "\tfile:" + comment.file +
         "\tversion:" + comment.version.text();
}

}  // namespace tessaline
