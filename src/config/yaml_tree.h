// One YAML document composed from libyaml's events into a small tree, within the reader's
// bounds (desktop_config.h). Internal to the config module: the settings reader is its only
// user, and it needs what a generic loader would hide: whether a scalar was plain, and its
// explicit tag.
//
// An alias is not copied: it is the index of the node its anchor names, so a node may appear
// under several parents. That keeps an alias bomb as small in memory as its text, while the
// node count still charges every use of an alias with the whole node it names, so such a
// document fails the bound after a few levels instead of being expanded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::config::yaml {

// Tags as libyaml resolves them ("!!str" arrives as "tag:yaml.org,2002:str").
inline constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
inline constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
inline constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

struct Node {
  enum class Kind { scalar, sequence, mapping };
  Kind kind = Kind::scalar;
  // Scalars: the text after unescaping and folding; whether it was written plain (not
  // quoted, not a block scalar); its explicit tag, empty when it had none.
  std::string text;
  bool plain = false;
  std::string tag;
  // Collections: indices of the children in the tree; a mapping holds key, value, key,
  // value, ... in the document's order, duplicates included.
  std::vector<std::size_t> children;
};

class Tree {
 public:
  const Node& root() const { return nodes_.at(root_); }
  const Node& at(std::size_t index) const { return nodes_.at(index); }

 private:
  friend std::optional<Tree> compose(std::string_view text, std::size_t max_depth, std::size_t max_nodes);
  std::vector<Node> nodes_;
  std::size_t root_ = 0;
};

// The one document of `text`. Nothing when libyaml refuses the text, when the stream holds
// no document or more than one, when an alias names no anchor or a node that is still open
// (a recursive alias), when collections nest deeper than `max_depth` (the root collection
// being depth 1) or when the document holds more than `max_nodes` nodes, every use of an
// alias counted with the whole node it names. The text is read as UTF-8 whatever its first
// bytes; callers check that it is well-formed first. Any thread.
std::optional<Tree> compose(std::string_view text, std::size_t max_depth, std::size_t max_nodes);

}  // namespace tessaline::config::yaml
