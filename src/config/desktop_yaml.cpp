// desktop.yaml's reading and writing rules. Kept apart from the file access (desktop_config.cpp)
// so that the fuzz target compiles exactly this with libyaml and nothing else.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/desktop_config.h"
#include "support/utf8.h"
#include "config/yaml_tree.h"

namespace tessaline::config {
namespace {

using yaml::Node;
using yaml::Tree;

// What the reader makes of one value: a verdict the caller acts on, so that "absent" and
// "invalid" never get confused with a value.
enum class Outcome { value, absent, invalid };

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

constexpr std::array<std::string_view, 5> kNullForms = {"", "null", "Null", "NULL", "~"};

bool is_null_form(std::string_view text) {
  for (const auto form : kNullForms) {
    if (text == form) return true;
  }
  return false;
}

// The scalar as the core schema's null: a plain null form without a tag, or anything tagged
// !!null. A !!null scalar whose text is not a null form is malformed (nullopt).
std::optional<bool> is_null(const Node& node) {
  if (node.kind != Node::Kind::scalar) return false;
  if (node.tag == yaml::kNullTag) {
    if (!is_null_form(node.text)) return std::nullopt;
    return true;
  }
  return node.tag.empty() && node.plain && is_null_form(node.text);
}

// The text a mapping key names a field by, or nothing for a key that cannot name one: a
// collection, or a scalar tagged as something other than a string (`!!int x: 1` is no field).
std::optional<std::string_view> key_text(const Node& key) {
  if (key.kind != Node::Kind::scalar) return std::nullopt;
  if (!key.tag.empty() && key.tag != yaml::kStrTag && key.tag != "!") return std::nullopt;
  return key.text;
}

// YAML 1.2 core-schema integers: [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+. The magnitude, with
// nothing for other text and for magnitudes beyond 64 bits (out of every field's range).
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

std::optional<Integer> parse_core_int(std::string_view text) {
  Integer out;
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'x')) {
    base = text[1] == 'o' ? 8 : 16;
    text.remove_prefix(2);
  } else if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    out.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    if (out.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return std::nullopt;
    out.magnitude = out.magnitude * base + digit;
  }
  return out;
}

// An integer node: an untagged plain scalar the core schema reads as an integer, or one
// explicitly tagged !!int. A quoted "40", 40.0, 1e3 or `!!str 40` is no integer.
std::optional<Integer> integer_of(const Node& node) {
  if (node.kind != Node::Kind::scalar) return std::nullopt;
  const bool untagged_plain = node.tag.empty() && node.plain;
  if (!untagged_plain && node.tag != yaml::kIntTag) return std::nullopt;
  return parse_core_int(node.text);
}

template <class T>
std::optional<T> in_range(const Integer& value) {
  using Limits = std::numeric_limits<T>;
  if (value.negative) {
    if (value.magnitude == 0) return T{0};
    if constexpr (Limits::is_signed) {
      // -(min) as unsigned, without overflowing the signed type.
      const auto limit = static_cast<std::uint64_t>(-(static_cast<std::int64_t>(Limits::min()) + 1)) + 1;
      if (value.magnitude > limit) return std::nullopt;
      return static_cast<T>(-static_cast<std::int64_t>(value.magnitude));
    }
    return std::nullopt;
  }
  if (value.magnitude > static_cast<std::uint64_t>(Limits::max())) return std::nullopt;
  return static_cast<T>(value.magnitude);
}

template <class T>
bool read_int(const Node& node, T& out) {
  const auto value = integer_of(node);
  if (!value) return false;
  const auto fitted = in_range<T>(*value);
  if (!fitted) return false;
  out = *fitted;
  return true;
}

Outcome read_window(const Tree& tree, const Node& node, WindowGeometry& out) {
  const auto null = is_null(node);
  if (!null) return Outcome::invalid;
  if (*null) return Outcome::absent;
  if (node.kind != Node::Kind::mapping) return Outcome::invalid;
  WindowGeometry geometry;
  bool seen_x = false, seen_y = false, seen_width = false, seen_height = false;
  for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
    const auto key = key_text(tree.at(node.children[i]));
    const Node& value = tree.at(node.children[i + 1]);
    if (!key) continue;
    bool ok = true;
    if (*key == "x") {
      ok = !std::exchange(seen_x, true) && read_int(value, geometry.x);
    } else if (*key == "y") {
      ok = !std::exchange(seen_y, true) && read_int(value, geometry.y);
    } else if (*key == "width") {
      ok = !std::exchange(seen_width, true) && read_int(value, geometry.width);
    } else if (*key == "height") {
      ok = !std::exchange(seen_height, true) && read_int(value, geometry.height);
    }
    if (!ok) return Outcome::invalid;
  }
  out = geometry;
  return Outcome::value;
}

// A text field: any scalar's text. An optional one is absent when the scalar is a null.
Outcome read_text(const Node& node, bool optional, std::string& out) {
  if (node.kind != Node::Kind::scalar) return Outcome::invalid;
  if (optional) {
    const auto null = is_null(node);
    if (!null) return Outcome::invalid;
    if (*null) return Outcome::absent;
  }
  out = node.text;
  return Outcome::value;
}

}  // namespace

std::optional<DesktopConfig> parse_desktop_yaml(std::string_view text, std::string_view default_dashboard_origin) {
  // The size first, so that a huge file costs nothing more; then the bytes, because libyaml
  // would decode a file that starts with a UTF-16 byte order mark as UTF-16.
  if (text.size() > kMaxFileBytes || !utf8::valid(text)) return std::nullopt;
  // Some editors start the file with a byte order mark, which YAML allows at the start of a
  // stream. libyaml skips it but counts it as a column, so a block mapping's second key would
  // seem less indented than its first: the mark goes before the text reaches libyaml.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  const auto tree = yaml::compose(text, kMaxDepth, kMaxNodes);
  if (!tree) return std::nullopt;
  const Node& root = tree->root();
  if (root.kind != Node::Kind::mapping) return std::nullopt;

  DesktopConfig config;
  config.dashboard_origin = std::string(default_dashboard_origin);
  bool seen_dashboard = false, seen_api = false, seen_agentd = false, seen_window = false;
  for (std::size_t i = 0; i + 1 < root.children.size(); i += 2) {
    const auto key = key_text(tree->at(root.children[i]));
    const Node& value = tree->at(root.children[i + 1]);
    if (!key) continue;
    Outcome outcome = Outcome::value;
    if (*key == "dashboard_origin") {
      if (std::exchange(seen_dashboard, true)) return std::nullopt;
      outcome = read_text(value, false, config.dashboard_origin);
    } else if (*key == "api_origin" || *key == "agentd_ws") {
      const bool api = *key == "api_origin";
      if (std::exchange(api ? seen_api : seen_agentd, true)) return std::nullopt;
      std::string field;
      outcome = read_text(value, true, field);
      if (outcome == Outcome::value) (api ? config.api_origin : config.agentd_ws) = std::move(field);
    } else if (*key == "window" || *key == "window_geometry") {
      if (std::exchange(seen_window, true)) return std::nullopt;
      WindowGeometry window;
      outcome = read_window(*tree, value, window);
      if (outcome == Outcome::value) config.window = window;
    }
    if (outcome == Outcome::invalid) return std::nullopt;
  }
  return config;
}

namespace {

void append_hex_escape(std::string& out, char prefix, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// A double-quoted scalar that libyaml reads back as `text` (well-formed UTF-8). Every line
// break, control character and code point that YAML does not allow raw (C1 controls, the byte
// order mark, U+FFFE, U+FFFF) is escaped, so the scalar stays on one line and nothing in it
// is folded; printable non-ASCII text stays as it is.
std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = utf8::decode(text, pos);
    const char32_t c = decoded->code_point;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x00: out += "\\0"; break;
      case 0x07: out += "\\a"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0B: out += "\\v"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      case 0x1B: out += "\\e"; break;
      case 0x85: out += "\\N"; break;
      case 0x2028: out += "\\L"; break;
      case 0x2029: out += "\\P"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          append_hex_escape(out, 'x', c, 2);
        } else if (c == 0xFEFF || c == 0xFFFE || c == 0xFFFF) {
          append_hex_escape(out, 'u', c, 4);
        } else {
          out.append(text.substr(pos, decoded->length));
        }
    }
    pos += decoded->length;
  }
  out += '"';
  return out;
}

bool has_line_break(std::string_view text) {
  // \n and \r, and the three that libyaml also breaks lines at: NEL, LS and PS.
  return text.find_first_of("\r\n") != std::string_view::npos || text.find("\xC2\x85") != std::string_view::npos ||
         text.find("\xE2\x80\xA8") != std::string_view::npos || text.find("\xE2\x80\xA9") != std::string_view::npos;
}

// `text` as the value of a key: plain when the reader gives it back unchanged, and in double
// quotes otherwise. The trial runs as an optional field, so that the null forms are quoted
// in every field alike.
std::string scalar(std::string_view text) {
  // libyaml reads a byte order mark inside a plain scalar, but YAML excludes it there.
  if (!has_line_break(text) && text.find("\xEF\xBB\xBF") == std::string_view::npos) {
    const auto trial = parse_desktop_yaml("api_origin: " + std::string(text) + "\n", "");
    if (trial && trial->api_origin == text) return std::string(text);
  }
  return double_quoted(text);
}

std::string optional_scalar(const std::optional<std::string>& text) {
  return text ? scalar(*text) : std::string("null");
}

}  // namespace

Result<std::string> write_desktop_yaml(const DesktopConfig& config) {
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"dashboard_origin", &config.dashboard_origin},
      {"api_origin", config.api_origin ? &*config.api_origin : nullptr},
      {"agentd_ws", config.agentd_ws ? &*config.agentd_ws : nullptr},
  };
  for (const auto& [name, text] : texts) {
    if (text != nullptr && !utf8::valid(*text)) return Err(std::string(name) + " is not valid UTF-8");
  }

  std::string out;
  out += "dashboard_origin: " + scalar(config.dashboard_origin) + "\n";
  out += "api_origin: " + optional_scalar(config.api_origin) + "\n";
  out += "agentd_ws: " + optional_scalar(config.agentd_ws) + "\n";
  if (config.window) {
    out += "window:\n";
    out += "  x: " + std::to_string(config.window->x) + "\n";
    out += "  y: " + std::to_string(config.window->y) + "\n";
    out += "  width: " + std::to_string(config.window->width) + "\n";
    out += "  height: " + std::to_string(config.window->height) + "\n";
  } else {
    out += "window: null\n";
  }
  if (out.size() > kMaxFileBytes) return Err("the settings exceed " + std::to_string(kMaxFileBytes) + " bytes");
  // The reading rules are the judge of the writing rules: a text that would not come back
  // unchanged is refused here rather than written.
  if (parse_desktop_yaml(out, "") != config) return Err("the settings would not read back unchanged");
  return out;
}

}  // namespace tessaline::config
