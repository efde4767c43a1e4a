#pragma once

// Internal to the types module: the libyaml parser handle both readers
// share, and the way its faults are put into words.

#include <yaml.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tarnvik::types::libyaml {

struct ParserDeleter {
  void operator()(yaml_parser_t* parser) const;
};
using ParserPtr = std::unique_ptr<yaml_parser_t, ParserDeleter>;

// Deeper than any rule file needs: each level costs libyaml's scanner a
// pass over every open one, so 100,000 of them took half a minute.
inline constexpr int kMaxDepth = 64;

// A parser reading `text`, which must outlive it.
Result<ParserPtr> make_parser(std::string_view text);

// The document tree costs about 27 times its text. Past this size it is
// loaded only to name a fault; what only the tree reads (anchors, aliases,
// tags) is refused instead, so an accepted file never costs that much.
inline constexpr std::size_t kMaxTreeText = std::size_t{1} << 20;

// What one node costs the document tree beyond a scalar's text (the node,
// its tag, its share of the lists), and what the tree may take beyond the
// text's own size: a file whose tree would take more is not loaded, so the
// tree stays within the file's size and a few MiB.
inline constexpr std::size_t kTreeNodeCost = 240;
inline constexpr std::size_t kTreeAllowance = std::size_t{8} << 20;

// What one scalar, mapping or sequence costs the model beyond its text:
// about a std::string, or a record's share of one.
inline constexpr std::size_t kModelNodeCost = 32;
// What aliases may add beyond the text's own size, so a small hand-edited
// file keeps its few.
inline constexpr std::size_t kAliasAllowance = std::size_t{256} << 10;

// Reads the events of `text` until one opens a mapping or a sequence more
// than kMaxDepth deep: "YAML nested deeper than 64 levels at line L column
// C"; or, in a text longer than kMaxTreeText, until one carries an anchor,
// an alias or a tag: "YAML anchors, aliases and tags are read only in rule
// files up to 1 MiB, found one at line L column C"; or until the aliases so
// far, each counted as the text and kModelNodeCost per value of what it
// names, would add more than the text's size and kAliasAllowance to the
// model: "YAML aliases would add more than N bytes to the rules, the file's
// size and 256 KiB at line L column C".
// Or until the tree, each node counted as kTreeNodeCost and its text,
// would take more than the text's size and kTreeAllowance: "the YAML
// document tree would take more than N bytes, the file's size and 8 MiB at
// line L column C". Any other fault is left to the reader, which reports
// it; stops there.
Result<void> check_before_tree(std::string_view text);

// " at line L column C", one-based.
std::string position(const yaml_mark_t& mark);

// The parser's fault with its position, for an error message.
std::string parser_error_text(const yaml_parser_t& parser);

// The text of a scalar, which libyaml keeps as unsigned bytes.
inline std::string_view as_text(const yaml_char_t* value, std::size_t size) {
  return {reinterpret_cast<const char*>(value), size};
}

}  // namespace tarnvik::types::libyaml
