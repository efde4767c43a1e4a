/*
 * Sets up libyaml parsers and turns their faults and marks into text. check_before_tree runs
 * through the events of a text once, with a parser of its own, and keeps only a depth count, so
 * nesting that is too deep, or an anchor, alias or tag in a large text, is refused without a tree
 * being built.
 */
#include "rules/types_libyaml.hpp"

namespace tarnvik::types::libyaml {

void ParserDeleter::operator()(yaml_parser_t* parser) const {
  // libyaml's own buffers go first, as yaml_parser_delete still reads the struct that `delete`
  // then frees.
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
  // libyaml keeps the pointer and does not copy the text, so the text must outlive the returned
  // parser.
  yaml_parser_set_input_string(
      parser.get(), reinterpret_cast<const unsigned char*>(text.data()),
      text.size());
  return parser;
}

namespace {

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
  int depth = 0;
  for (;;) {
    yaml_event_t event{};
    if (yaml_parser_parse(parser->get(), &event) == 0) {
      // A syntax fault ends the check as a success: a good result does not mean that the text is
      // valid YAML.
      return {};
    }
    // Copied out first, since yaml_event_delete clears the event.
    yaml_event_type_t type = event.type;
    yaml_mark_t mark = event.start_mark;
    bool needs_tree = large && refers_or_tags(event);
    yaml_event_delete(&event);
    if (needs_tree) {
      return fail(
          "YAML anchors, aliases and tags are read only in rule files up to "
          "1 MiB, found one" +
          position(mark));
    }
    switch (type) {
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        // Exactly kMaxDepth open levels pass; the next start event is refused.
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
  // Reader faults concern raw bytes, and libyaml reports them with a byte offset instead of a
  // mark.
  if (parser.error == YAML_READER_ERROR) {
    return problem + " at byte " + std::to_string(parser.problem_offset);
  }
  std::string text = problem + position(parser.problem_mark);
  if (parser.context != nullptr) {
    text += ", " + std::string(parser.context) + position(parser.context_mark);
  }
  return text;
}

}  // namespace tarnvik::types::libyaml
