#include "config/yaml_tree.h"

#include <yaml.h>

#include <unordered_map>
#include <utility>

namespace tessaline::config::yaml {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (!ok_) return;
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // Fixed, so that libyaml never decodes the text as UTF-16 because of its first bytes.
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  ~Parser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_{};
  bool ok_ = false;
};

class Event {
 public:
  Event() = default;
  ~Event() { yaml_event_delete(&event_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // The next event of `parser`; false when the text is no valid YAML.
  bool next(Parser& parser) { return yaml_parser_parse(parser.get(), &event_) != 0; }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  yaml_event_t event_{};
};

std::string text_of(const yaml_char_t* chars) {
  return chars == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(chars));
}

}  // namespace

std::optional<Tree> compose(std::string_view text, std::size_t max_depth, std::size_t max_nodes) {
  Parser parser(text);
  if (!parser.ok()) return std::nullopt;

  Tree tree;
  // Per node: how many nodes it stands for with every alias below it counted in full, and
  // whether it is closed (an alias may name only a closed node).
  std::vector<std::size_t> weight;
  std::vector<bool> closed;
  std::unordered_map<std::string, std::size_t> anchors;
  std::vector<std::size_t> open;  // collections not yet ended, outermost first
  std::size_t total = 0;
  int documents = 0;
  bool have_root = false;

  const auto attach = [&](std::size_t index) {
    if (open.empty()) {
      tree.root_ = index;
      have_root = true;
    } else {
      tree.nodes_[open.back()].children.push_back(index);
    }
  };
  const auto add = [&](Node node, const yaml_char_t* anchor, bool is_closed) -> std::size_t {
    const std::size_t index = tree.nodes_.size();
    tree.nodes_.push_back(std::move(node));
    weight.push_back(1);
    closed.push_back(is_closed);
    // A later anchor of the same name replaces the earlier one for the aliases after it.
    if (anchor != nullptr) anchors[text_of(anchor)] = index;
    return index;
  };

  for (;;) {
    Event event;
    if (!event.next(parser)) return std::nullopt;
    switch (event->type) {
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        break;
      case YAML_STREAM_END_EVENT:
        if (documents != 1 || !have_root) return std::nullopt;
        return tree;
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) return std::nullopt;
        break;
      case YAML_ALIAS_EVENT: {
        const auto found = anchors.find(text_of(event->data.alias.anchor));
        if (found == anchors.end() || !closed[found->second]) return std::nullopt;
        total += weight[found->second];
        if (total > max_nodes) return std::nullopt;
        attach(found->second);
        break;
      }
      case YAML_SCALAR_EVENT: {
        const auto& scalar = event->data.scalar;
        if (++total > max_nodes) return std::nullopt;
        Node node;
        node.kind = Node::Kind::scalar;
        node.text.assign(reinterpret_cast<const char*>(scalar.value), scalar.length);
        node.plain = scalar.style == YAML_PLAIN_SCALAR_STYLE;
        node.tag = text_of(scalar.tag);
        attach(add(std::move(node), scalar.anchor, true));
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (open.size() + 1 > max_depth || ++total > max_nodes) return std::nullopt;
        const bool mapping = event->type == YAML_MAPPING_START_EVENT;
        Node node;
        node.kind = mapping ? Node::Kind::mapping : Node::Kind::sequence;
        const yaml_char_t* anchor = mapping ? event->data.mapping_start.anchor : event->data.sequence_start.anchor;
        open.push_back(add(std::move(node), anchor, false));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        const std::size_t index = open.back();
        open.pop_back();
        // Bounded by `total`, which is already within max_nodes: no overflow.
        for (const std::size_t child : tree.nodes_[index].children) weight[index] += weight[child];
        closed[index] = true;
        attach(index);
        break;
      }
      case YAML_NO_EVENT:
        return std::nullopt;
    }
  }
}

}  // namespace tessaline::config::yaml
