/*
 * Sets up libyaml parsers, words their faults, and makes a cheap first pass over a text's events
 * before a document tree is built from it. The pass runs on a parser of its own, so the caller
 * starts again with a fresh one. Each event is weighed for what aliases add to the model, for what
 * the tree would hold and for nesting depth, and the first limit passed ends the pass with an
 * error. Memory stays small meanwhile, as only running sums, open collections and anchor costs are
 * kept.
 */
#include "rules/types_libyaml.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarnvik::types::libyaml {

void ParserDeleter::operator()(yaml_parser_t* parser) const {
  // Frees what the parser owns through the struct, so it has to run before the struct itself goes.
  yaml_parser_delete(parser);
  delete parser;
}

Result<ParserPtr> make_parser(std::string_view text) {
  ParserPtr parser(new yaml_parser_t{});
  if (yaml_parser_initialize(parser.get()) == 0) {
    // Not initialised: nothing to delete beyond the struct itself.
    delete parser.release();
    return fail("cannot initialise the YAML parser");
  }
  yaml_parser_set_input_string(
      parser.get(), reinterpret_cast<const unsigned char*>(text.data()),
      text.size());
  return parser;
}

namespace {

// The anchor an event sets, or null.
const yaml_char_t* anchor_of(const yaml_event_t& event) {
  switch (event.type) {
    case YAML_SCALAR_EVENT:
      return event.data.scalar.anchor;
    case YAML_SEQUENCE_START_EVENT:
      return event.data.sequence_start.anchor;
    case YAML_MAPPING_START_EVENT:
      return event.data.mapping_start.anchor;
    default:
      return nullptr;
  }
}

// Copies, because the event that owns the bytes is deleted while the anchor is still needed. Null
// becomes an empty string, which finish() takes as no anchor.
std::string text_of(const yaml_char_t* value) {
  return value == nullptr ? std::string()
                          : std::string(reinterpret_cast<const char*>(value));
}

// What the readers build from the text, counted as it would come out with
// every alias copied out in full, and what the aliases add to it.
class Expansion {
 public:
  explicit Expansion(std::size_t limit) : limit_(limit) {}

  // False once the aliases add more than the limit.
  bool take(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_SCALAR_EVENT:
        finish(kModelNodeCost + event.data.scalar.length,
               text_of(event.data.scalar.anchor));
        return true;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        // The cost starts with the collection's own share and grows as its children finish; the
        // anchor waits here because the end event does not carry it.
        open_.push_back({kModelNodeCost, text_of(anchor_of(event))});
        return true;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!open_.empty()) {
          Open done = std::move(open_.back());
          open_.pop_back();
          finish(done.cost, done.anchor);
        }
        return true;
      case YAML_ALIAS_EVENT:
        return alias(text_of(event.data.alias.anchor));
      default:
        return true;
    }
  }

 private:
  struct Open {
    std::size_t cost;
    std::string anchor;
  };

  // Charges the full cost of the named value without walking it again. For "&x [p, q]" that is 32
  // + 33 + 33 = 98, so each "*x" adds 98. The same 98 goes to the enclosing collection: a list of
  // ten "*x" costs 32 + 980 = 1012, and an alias to that list adds 1012, so nested aliases count
  // in full.
  bool alias(const std::string& anchor) {
    auto found = anchored_.find(anchor);
    // An unknown anchor is the parser's fault to report.
    std::size_t cost = found == anchored_.end() ? 0 : found->second;
    added_ += cost;
    if (added_ > limit_) {
      return false;
    }
    finish(cost, "");
    return true;
  }

  void finish(std::size_t cost, const std::string& anchor) {
    if (!anchor.empty()) {
      // YAML lets an anchor be set again, and later aliases mean the newest one, so the cost is
      // replaced.
      anchored_.insert_or_assign(anchor, cost);
    }
    if (!open_.empty()) {
      open_.back().cost += cost;
    }
  }

  std::size_t limit_;
  std::size_t added_ = 0;
  std::vector<Open> open_;
  std::map<std::string, std::size_t, std::less<>> anchored_;
};

// What the document tree holds for one event: a node with its tag, and a
// scalar's text; an alias is an index only.
std::size_t tree_cost(const yaml_event_t& event) {
  switch (event.type) {
    case YAML_SCALAR_EVENT:
      return kTreeNodeCost + event.data.scalar.length;
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT:
      return kTreeNodeCost;
    case YAML_ALIAS_EVENT:
      return sizeof(yaml_node_item_t);
    default:
      return 0;
  }
}

bool refers_or_tags(const yaml_event_t& event) {
  switch (event.type) {
    case YAML_ALIAS_EVENT:
      return true;
    case YAML_SCALAR_EVENT:
      return event.data.scalar.anchor != nullptr ||
             event.data.scalar.tag != nullptr;
    case YAML_SEQUENCE_START_EVENT:
      return event.data.sequence_start.anchor != nullptr ||
             event.data.sequence_start.tag != nullptr;
    case YAML_MAPPING_START_EVENT:
      return event.data.mapping_start.anchor != nullptr ||
             event.data.mapping_start.tag != nullptr;
    default:
      return false;
  }
}

}  // namespace

Result<void> check_before_tree(std::string_view text) {
  Result<ParserPtr> parser = make_parser(text);
  if (!parser) {
    return std::unexpected(std::move(parser).error());
  }
  const bool large = text.size() > kMaxTreeText;
  Expansion expansion(text.size() + kAliasAllowance);
  // In a list of one-letter items, "a," takes two bytes of text and 241 of tree, so this limit is
  // passed at about 35,100 items.
  const std::size_t tree_limit = text.size() + kTreeAllowance;
  std::size_t tree = 0;
  int depth = 0;
  for (;;) {
    yaml_event_t event{};
    if (yaml_parser_parse(parser->get(), &event) == 0) {
      // Not a verdict that the text is well formed: the caller's own parse meets the same fault
      // and words it.
      return {};
    }
    yaml_event_type_t type = event.type;
    yaml_mark_t mark = event.start_mark;
    bool needs_tree = large && refers_or_tags(event);
    bool within = expansion.take(event);
    tree += tree_cost(event);
    // Frees the event's strings and clears it, so type, mark and the sums are taken first.
    // Deleting before the checks lets each of them return without a leak.
    yaml_event_delete(&event);
    if (tree > tree_limit) {
      return fail("the YAML document tree would take more than " +
                  std::to_string(tree_limit) +
                  " bytes, the file's size and 8 MiB" + position(mark));
    }
    if (!within) {
      return fail("YAML aliases would add more than " +
                  std::to_string(text.size() + kAliasAllowance) +
                  " bytes to the rules, the file's size and 256 KiB" +
                  position(mark));
    }
    if (needs_tree) {
      return fail(
          "YAML anchors, aliases and tags are read only in rule files up to "
          "1 MiB, found one" +
          position(mark));
    }
    switch (type) {
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        // 64 open collections pass, the 65th is refused; the outermost one counts as the first.
        if (++depth > kMaxDepth) {
          return fail("YAML nested deeper than " + std::to_string(kMaxDepth) +
                      " levels" + position(mark));
        }
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        --depth;
        break;
      case YAML_STREAM_END_EVENT:
        return {};
      default:
        break;
    }
  }
}

std::string position(const yaml_mark_t& mark) {
  return " at line " + std::to_string(mark.line + 1) + " column " +
         std::to_string(mark.column + 1);
}

std::string parser_error_text(const yaml_parser_t& parser) {
  if (parser.error == YAML_MEMORY_ERROR) {
    return "out of memory while parsing YAML";
  }
  std::string problem =
      parser.problem != nullptr ? parser.problem : "unknown YAML error";
  // Reader errors, such as bad encoding, come with a byte offset only; the mark is not set for
  // them.
  if (parser.error == YAML_READER_ERROR) {
    return problem + " at byte " + std::to_string(parser.problem_offset);
  }
  std::string text = problem + position(parser.problem_mark);
  // The context says what was being parsed and where that began, which may be many lines before
  // the problem.
  if (parser.context != nullptr) {
    text += ", " + std::string(parser.context) + position(parser.context_mark);
  }
  return text;
}

}  // namespace tarnvik::types::libyaml
