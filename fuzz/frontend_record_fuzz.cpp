// Fuzz target: CURRENT.json and PENDING.json. As a file: a record that reads came from
// well-formed UTF-8 and survives encode and decode unchanged. As fields (the input cut at
// line ends into the five values): the encoding is always compact, well-formed JSON that
// reads back, exactly so when every field is well-formed UTF-8.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend_cache/records.h"
#include "fuzz_check.h"

namespace {

using tessaline::frontend_cache::ActiveVersion;
using tessaline::frontend_cache::decode_record;
using tessaline::frontend_cache::encode_record;

void violated(std::string_view what, std::string_view input) {
  fuzz_check::violated("frontend_record_fuzz", what, input);
}

void check_encoding(const ActiveVersion& record, std::string_view input) {
  const std::string json = encode_record(record);
  if (!fuzz_check::well_formed(json)) violated("an encoded record is not UTF-8", input);
  for (char c : json) {
    if (static_cast<unsigned char>(c) < 0x20) violated("an encoded record holds a raw control character", input);
  }
  if (encode_record(record) != json) violated("encoding is not deterministic", input);
  const auto decoded = decode_record(json);
  if (!decoded) violated("an encoded record does not read back", input);
  const bool exact = fuzz_check::well_formed(record.version) &&
                     (!record.min_app_version || fuzz_check::well_formed(*record.min_app_version)) &&
                     (!record.source_commit || fuzz_check::well_formed(*record.source_commit)) &&
                     (!record.sha256 || fuzz_check::well_formed(*record.sha256)) &&
                     (!record.generated_at || fuzz_check::well_formed(*record.generated_at));
  if (exact && *decoded != record) violated("an encoded record reads back differently", input);
  // Malformed text is replaced once; the replacement is then stable.
  if (!exact && encode_record(*decoded) != json) violated("a replaced record does not encode the same again", input);
}

void check_as_file(std::string_view input) {
  const auto record = decode_record(input);
  if (!record) return;
  if (!fuzz_check::well_formed(input)) violated("a record was read from malformed UTF-8", input);
  check_encoding(*record, input);
}

void check_as_fields(std::string_view input) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (parts.size() < 4) {
    const auto end = input.find('\n', start);
    if (end == std::string_view::npos) break;
    parts.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  parts.emplace_back(input.substr(start));
  const auto field = [&parts](std::size_t i) {
    return i < parts.size() ? std::optional<std::string>(parts[i]) : std::nullopt;
  };
  check_encoding(ActiveVersion{parts[0], field(1), field(2), field(3), field(4)}, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_as_file(input);
  check_as_fields(input);
  return 0;
}
