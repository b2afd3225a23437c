#include "daemon_manager/agentd_config.h"

#include <optional>

#include "support/json.h"

namespace tessaline::daemon_manager {
namespace {

// A SAX reader: only the two members of the top-level object are kept, so a file of any size
// or nesting costs no more memory than its strings, and a member given twice is seen (a DOM
// parser keeps the last one silently).
class Reader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> daemon_id;
  std::optional<std::string> backend_url;
  std::string problem;
  bool top_is_object = false;

  bool null() override { return value("null"); }
  bool boolean(bool) override { return value("a boolean"); }
  bool number_integer(number_integer_t) override { return value("a number"); }
  bool number_unsigned(number_unsigned_t) override { return value("a number"); }
  bool number_float(number_float_t, const string_t&) override { return value("a number"); }
  bool binary(binary_t&) override { return value("binary"); }
  bool string(string_t& text) override {
    if (depth_ == 1 && member_) {
      *member_ = std::move(text);
      member_ = nullptr;
      return true;
    }
    return value("a string");
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object = true;
    if (!value("an object")) return false;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!value("an array")) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    member_ = nullptr;
    std::optional<std::string>* slot = name == "daemon_id" ? &daemon_id : name == "backend_url" ? &backend_url : nullptr;
    if (!slot) return true;
    if (slot->has_value() || seen(name)) return fail("duplicate member \"" + name + "\"");
    seen_.push_back(name);
    member_ = slot;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    return fail(json_error_text(error));
  }

 private:
  // A value other than the awaited string: wrong for a known member, fine anywhere else.
  bool value(std::string_view kind) {
    if (depth_ == 1 && member_) {
      const std::string name = member_ == &daemon_id ? "daemon_id" : "backend_url";
      return fail("member \"" + name + "\" is " + std::string(kind) + ", not a string");
    }
    if (depth_ == 0 && kind != "an object") return fail("agentd.json is " + std::string(kind) + ", not an object");
    return true;
  }
  bool seen(const std::string& name) const {
    for (const auto& s : seen_) {
      if (s == name) return true;
    }
    return false;
  }
  bool fail(std::string text) {
    if (problem.empty()) problem = std::move(text);
    return false;
  }

  int depth_ = 0;
  std::optional<std::string>* member_ = nullptr;
  std::vector<std::string> seen_;
};

}  // namespace

Result<AgentdConfig> parse_agentd_config(std::string_view text) {
  // The reader takes a NUL byte for the end of the text and would ignore what follows it.
  if (text.find('\0') != std::string_view::npos) return Err(std::string("a NUL byte is not JSON"));
  // The reader skips a byte-order mark by itself; RFC 8259 text has none, and the cache's
  // records refuse one too.
  if (text.starts_with("\xEF\xBB\xBF")) return Err(std::string("a byte-order mark is not JSON"));
  Reader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true);
  } catch (const nlohmann::json::exception& error) {
    return Err(json_error_text(error));
  }
  if (!ok) return Err(reader.problem.empty() ? std::string("agentd.json could not be read") : reader.problem);
  if (!reader.daemon_id) return Err(std::string("missing member \"daemon_id\""));
  if (!reader.backend_url) return Err(std::string("missing member \"backend_url\""));
  return AgentdConfig{std::move(*reader.daemon_id), std::move(*reader.backend_url)};
}

Result<std::string> serialize_agentd_config(const AgentdConfig& config, MemberOrder order) {
  try {
    Json object = Json::object();
    if (order == MemberOrder::key_order) {
      object["backend_url"] = config.backend_url;
      object["daemon_id"] = config.daemon_id;
    } else {
      object["daemon_id"] = config.daemon_id;
      object["backend_url"] = config.backend_url;
    }
    return object.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return Err(json_error_text(error));
  }
}

}  // namespace tessaline::daemon_manager
