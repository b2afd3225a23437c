// Fuzz target: the release manifest's decoder. A manifest it accepts came from well-formed
// UTF-8, and written back as JSON (every key, in another order, with nulls) reads as itself;
// a refusal always says why.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "frontend_cache/records.h"
#include "fuzz_check.h"

namespace {

using tessaline::frontend_cache::decode_manifest;
using tessaline::frontend_cache::FrontendManifest;

// Reports a broken invariant under this target's name, together with the input that caused it.
void violated(std::string_view what, std::string_view input) {
  fuzz_check::violated("frontend_manifest_fuzz", what, input);
}

// An absent optional becomes JSON null, so the rewritten object carries every key even when the
// manifest left it out.
nlohmann::json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// nlohmann::json keeps object members sorted by key, so dump emits them alphabetically whatever
// order the assignments below use.
std::string rewritten(const FrontendManifest& m) {
  nlohmann::json object = nlohmann::json::object();
  object["generated_at"] = optional_text(m.generated_at);
  object["file_size"] = m.file_size ? nlohmann::json(*m.file_size) : nlohmann::json(nullptr);
  object["source_commit"] = optional_text(m.source_commit);
  object["sha256"] = m.sha256;
  object["download_url"] = m.download_url;
  object["min_app_version"] = optional_text(m.min_app_version);
  object["version"] = m.version;
  object["schema_version"] = m.schema_version;
  // An extra member with nested values; because the read-back must equal the original, the decoder
  // has to pass over it.
  object["unknown"] = {{"nested", {1, 2.5, nullptr}}};
  return object.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto manifest = decode_manifest(input);
  // A refused input ends the run here; the only demand is a non-empty reason.
  if (!manifest) {
    if (manifest.error().empty()) violated("a refusal without a text", input);
    return 0;
  }
  // Acceptance implies the whole input was well-formed UTF-8.
  if (!fuzz_check::well_formed(input)) violated("a manifest was read from malformed UTF-8", input);
  const auto again = decode_manifest(rewritten(*manifest));
  if (!again) violated("the rewritten manifest is refused: " + again.error(), input);
  if (*again != *manifest) violated("the rewritten manifest reads differently", input);
  return 0;
}
