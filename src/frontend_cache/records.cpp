// The cache's layout on disk and its two record files.
#include "frontend_cache/records.h"

#include <system_error>

#include "support/files.h"
#include "support/utf8.h"

namespace tessaline::frontend_cache {

namespace {

// A record is a few hundred bytes; a larger file is not one of ours, and reading it whole
// on every scheme request would cost memory for nothing.
constexpr std::size_t kMaxRecordBytes = 1024 * 1024;

std::optional<ActiveVersion> read_record(const std::filesystem::path& root, std::string_view name) {
  const auto text = read_file_text(root / name, kMaxRecordBytes);
  if (!text) return std::nullopt;
  return decode_record(*text);
}

// JSON text is UTF-8: a field that is not would be written altered, and read back as another
// version than the one whose directory it names.
Result<void> check_utf8(const ActiveVersion& record) {
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {"min_app_version", &record.min_app_version},
      {"source_commit", &record.source_commit},
      {"sha256", &record.sha256},
      {"generated_at", &record.generated_at},
  };
  if (!utf8::valid(record.version)) return Err("cannot encode the record: \"version\" is not valid UTF-8");
  for (const auto& [key, value] : fields) {
    if (*value && !utf8::valid(**value)) {
      return Err("cannot encode the record: \"" + std::string(key) + "\" is not valid UTF-8");
    }
  }
  return {};
}

Result<void> write_record(const std::filesystem::path& root, std::string_view name, const ActiveVersion& record) {
  if (auto valid = check_utf8(record); !valid) return valid;
  const std::string text = encode_record(record);
  return atomic_replace(root / name, byte_view(text));
}

}  // namespace

Result<std::filesystem::path> cache_root(const platform::App& app) {
  auto data_dir = app.data_dir();
  if (!data_dir) return Err(data_dir.error());
  return *data_dir / "frontend-cache";
}

std::filesystem::path version_dir(const std::filesystem::path& root, std::string_view version) {
  // Appended as text, not with operator/: an absolute text would replace the root.
  auto dir = root / "versions";
  dir += std::filesystem::path::preferred_separator;
  dir += version;
  return dir;
}

std::optional<ActiveVersion> read_current(const std::filesystem::path& root) {
  return read_record(root, kCurrentRecord);
}

std::optional<ActiveVersion> read_pending(const std::filesystem::path& root) {
  return read_record(root, kPendingRecord);
}

Result<void> write_current(const std::filesystem::path& root, const ActiveVersion& record) {
  return write_record(root, kCurrentRecord, record);
}

Result<void> write_pending(const std::filesystem::path& root, const ActiveVersion& record) {
  return write_record(root, kPendingRecord, record);
}

void remove_pending(const std::filesystem::path& root) {
  std::error_code ignored;
  std::filesystem::remove(root / kPendingRecord, ignored);
}

}  // namespace tessaline::frontend_cache
