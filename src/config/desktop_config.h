// The user's desktop settings: desktop.yaml in ~/.tessaline, its reading and writing rules, and
// the values it holds. Pure functions; the file itself is read and written by ConfigStore
// (store.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/launch.h"
#include "support/result.h"

namespace tessaline::config {

// Where the dashboard window was, in device pixels: the top-left corner of its frame and the
// size that restoring it applies.
struct WindowGeometry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 1280;
  std::uint32_t height = 860;
  bool operator==(const WindowGeometry&) const = default;
};

// Field order is the order of the file's keys.
struct DesktopConfig {
  std::string dashboard_origin;
  std::optional<std::string> api_origin;
  std::optional<std::string> agentd_ws;
  std::optional<WindowGeometry> window;
  bool operator==(const DesktopConfig&) const = default;
};

// The reader's bounds. A settings file is a few hundred bytes; these only stop a hostile or
// broken file (a billion-laughs alias bomb, a deeply nested document) from costing memory or
// time. A file beyond them is invalid, like any other invalid file.
inline constexpr std::size_t kMaxFileBytes = 1024 * 1024;
// Collections nested in one another, the top mapping being depth 1.
inline constexpr std::size_t kMaxDepth = 64;
// Scalars and collections, every use of an alias counted with the whole node it names.
inline constexpr std::size_t kMaxNodes = 100'000;

// desktop.yaml's text read by the reading rules; nothing when the text is no valid settings
// file (invalid UTF-8, not one document holding one mapping, a duplicate key of the four, a
// wrong type, an integer out of range, beyond the bounds above). A missing dashboard_origin
// becomes `default_dashboard_origin`. Any thread.
//
// A UTF-8 byte order mark at the very start is skipped, as YAML allows there; anywhere else it
// is content. The writer never writes one, so a save drops it.
//
// Where YAML leaves a choice, this reader takes the core schema's view:
// - Keys: a scalar names a field by its text, quoted or not; a collection key, or one tagged
//   as anything but a string (`!!int window: 1`), names no field and is skipped like any
//   unknown key. "<<" is an unknown key (YAML 1.2 has no merge keys).
// - Null (optional fields, window): an untagged plain null, Null, NULL, ~ or empty value, or
//   a `!!null` one (`!!null x` is malformed: invalid). `!!str null` is the text "null".
// - Integers (window fields): an untagged plain scalar, or one tagged `!!int` in any style,
//   that reads as [-+]?[0-9]+, 0o[0-7]+ or 0x[0-9a-fA-F]+; anything else (`"40"`, `!!str 40`,
//   40.0, 1e3, 1_000) is no integer and makes the file invalid.
// - Text fields take the text of any scalar, whatever its tag.
// - An alias reads as the node its anchor names; one naming no anchor, or its own enclosing
//   node, makes the file invalid, even under a skipped key.
std::optional<DesktopConfig> parse_desktop_yaml(std::string_view text, std::string_view default_dashboard_origin);

// The text the writing rules give for `config`: the four keys in order, plain scalars where
// they read back unchanged and double-quoted otherwise, null for an absent field, a present
// window as a nested block of four integers; ends with a line end. parse_desktop_yaml gives
// `config` back from it, whatever the default origin: the text is checked that way before it
// is returned. Errors: "<field> is not valid UTF-8", "the settings exceed N bytes" (texts
// beyond kMaxFileBytes), and "the settings would not read back unchanged", which no config
// of well-formed texts gives.
Result<std::string> write_desktop_yaml(const DesktopConfig& config);

// $HOME/.tessaline/desktop.yaml; "HOME is not set" when HOME is missing, empty or not valid
// UTF-8.
Result<std::filesystem::path> yaml_config_path(const platform::EnvLookup& env);

// What load_yaml gives: the file's configuration, or nothing for a missing, unreadable or
// invalid file (never saying why).
std::optional<DesktopConfig> load_yaml(const std::filesystem::path& path, std::string_view default_dashboard_origin);

}  // namespace tessaline::config
