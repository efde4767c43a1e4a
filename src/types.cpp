/*
 * Converts the alerts model from and to YAML, and time stamps from and to text. parse_alerts_yaml
 * first runs EventReader, which fills the model straight from parser events and answers just yes
 * or no; on no, the text is parsed afresh into a node graph, and Reader walks that graph and words
 * the error. Both readers take field names from Keys and tell fields apart by their index there,
 * so the arrays and the branches on the index must change together. Writer goes the other way: it
 * feeds a libyaml emitter, picks a scalar style that keeps each text a string, and passes the
 * output to a sink in pieces. The stamp functions share nothing with the YAML part but is_digit.
 */
#include "types.hpp"

#include <yaml.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

namespace tarnvik::types {

namespace {

// ---- Reading ----

struct ParserDeleter {
  // Two steps, since libyaml frees what the struct points to and the struct itself came from new.
  // The parser must have been initialised; make_parser releases one that was not.
  void operator()(yaml_parser_t* parser) const {
    yaml_parser_delete(parser);
    delete parser;
  }
};
// Frees the nodes as well, so node pointers and the views from scalar_text die with the document.
struct DocumentDeleter {
  void operator()(yaml_document_t* document) const {
    yaml_document_delete(document);
    delete document;
  }
};
using ParserPtr = std::unique_ptr<yaml_parser_t, ParserDeleter>;
using DocumentPtr = std::unique_ptr<yaml_document_t, DocumentDeleter>;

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
  // A reader error arises while bytes are decoded, before there are tokens, so libyaml gives a
  // byte offset in place of a mark.
  if (parser.error == YAML_READER_ERROR) {
    return problem + " at byte " + std::to_string(parser.problem_offset);
  }
  std::string text = problem + position(parser.problem_mark);
  // The context names the construct being parsed and where it began, which for an unclosed quote
  // or list can be far above the problem.
  if (parser.context != nullptr) {
    text += ", " + std::string(parser.context) + position(parser.context_mark);
  }
  return text;
}

// Built from the stored length, as a scalar may contain zero bytes. The view borrows from the node
// and is valid while the document lives.
std::string_view scalar_text(const yaml_node_t* node) {
  return {reinterpret_cast<const char*>(node->data.scalar.value),
          node->data.scalar.length};
}

bool is_plain_scalar(const yaml_node_t* node) {
  return node->type == YAML_SCALAR_NODE &&
         node->data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
}

// Unquoted null spellings; an explicit !!null tag counts too.
bool is_null(const yaml_node_t* node) {
  if (node->type != YAML_SCALAR_NODE) {
    return false;
  }
  // The loader gives an untagged scalar the string tag, so a bare null cannot be told by its tag.
  // That is why style and spelling are tested further down.
  if (node->tag != nullptr && std::string_view(reinterpret_cast<const char*>(
                                  node->tag)) == YAML_NULL_TAG) {
    return true;
  }
  if (!is_plain_scalar(node)) {
    return false;
  }
  std::string_view text = scalar_text(node);
  return text.empty() || text == "~" || text == "null" || text == "Null" ||
         text == "NULL";
}

// Scalars are named by their text, not by a guessed type: a plain 5 is reported as string "5", a
// bare ~ as unit value.
std::string describe(const yaml_node_t* node) {
  switch (node->type) {
    case YAML_MAPPING_NODE:
      return "map";
    case YAML_SEQUENCE_NODE:
      return "sequence";
    default:
      break;
  }
  if (is_null(node)) {
    return "unit value";
  }
  return "string \"" + std::string(scalar_text(node)) + "\"";
}

std::unexpected<Error> type_error(const yaml_node_t* node,
                                  std::string_view expected) {
  return fail("invalid type: " + describe(node) + ", expected " +
              std::string(expected) + position(node->start_mark));
}

// The keys of each record in declaration order, and which are required.
struct Keys {
  // A key's position is the index that both readers pass to their callbacks, so a key inserted in
  // the middle shifts the cases after it. Each array of flags runs parallel to its array of names.
  static constexpr std::array<std::string_view, 1> kAlertsYaml = {"groups"};
  static constexpr std::array<bool, 1> kAlertsYamlRequired = {true};
  static constexpr std::array<std::string_view, 2> kAlert = {"name", "rules"};
  static constexpr std::array<bool, 2> kAlertRequired = {true, true};
  static constexpr std::array<std::string_view, 5> kRule = {
      "alert", "expr", "for", "labels", "annotations"};
  // By position: for and labels may be missing; alert, expr and annotations may not.
  static constexpr std::array<bool, 5> kRuleRequired = {true, true, false,
                                                        false, true};
  static constexpr std::array<std::string_view, 3> kLabel = {"severity", "type",
                                                             "value"};
  static constexpr std::array<bool, 3> kLabelRequired = {true, true, false};
  static constexpr std::array<std::string_view, 2> kAnnotation = {
      "summary", "description"};
  static constexpr std::array<bool, 2> kAnnotationRequired = {true, true};
};

// Walks the loaded node graph. The model is a tree of fixed depth and
// unknown keys are never descended into, so alias cycles cannot loop.
class Reader {
 public:
  // The document is borrowed and must outlive the reader.
  explicit Reader(yaml_document_t* document) : document_(document) {}

  Result<AlertsYaml> read_alerts_yaml(const yaml_node_t* node) const {
    AlertsYaml alerts;
    Result<void> read = read_record(
        node, "struct AlertsYaml", Keys::kAlertsYaml, Keys::kAlertsYamlRequired,
        [&](std::size_t, const yaml_node_t* value) {
          // With a single known key the index says nothing, so the callback ignores it.
          return read_list<Alert>(value, alerts.groups, &Reader::read_alert);
        });
    if (!read) {
      return std::unexpected(std::move(read).error());
    }
    return alerts;
  }

 private:
  using ValueReader =
      std::function<Result<void>(std::size_t, const yaml_node_t*)>;

  // libyaml numbers nodes from 1 and returns null for an index outside the document, which the
  // callers report as a broken graph.
  const yaml_node_t* node_at(yaml_node_item_t index) const {
    return yaml_document_get_node(document_, index);
  }

  // Reads one record: each known key's value through `read_value` in the
  // order of the text, then reports the first missing required key in
  // declaration order.
  template <std::size_t N>
  Result<void> read_record(const yaml_node_t* node, std::string_view record,
                           const std::array<std::string_view, N>& keys,
                           const std::array<bool, N>& required,
                           const ValueReader& read_value) const {
    // A key with nothing after it stands for a record without keys.
    bool empty_plain = is_plain_scalar(node) && scalar_text(node).empty();
    // "annotations:" with nothing after it passes here and then fails with the more useful missing
    // field `summary`. An explicit ~ or a quoted empty string does not pass and is a type error.
    if (node->type != YAML_MAPPING_NODE && !empty_plain) {
      return type_error(node, record);
    }
    std::array<bool, N> seen{};
    if (node->type == YAML_MAPPING_NODE) {
      std::vector<std::string_view> all_keys;
      for (const yaml_node_pair_t* pair = node->data.mapping.pairs.start;
           pair < node->data.mapping.pairs.top; ++pair) {
        const yaml_node_t* key = node_at(pair->key);
        const yaml_node_t* value = node_at(pair->value);
        if (key == nullptr || value == nullptr) {
          return fail("broken YAML node graph");
        }
        if (key->type != YAML_SCALAR_NODE) {
          continue;  // Only scalar keys can name a field.
        }
        std::string_view name = scalar_text(key);
        // Any repeated key, known or not: YAML requires unique keys and a
        // silent "last one wins" would hide a damaged file.
        for (std::string_view earlier : all_keys) {
          // The position reported is that of the second occurrence. Names are compared as text, so
          // a plain and a quoted spelling of one key are duplicates.
          if (earlier == name) {
            return fail("duplicate field `" + std::string(name) + "`" +
                        position(key->start_mark));
          }
        }
        all_keys.push_back(name);
        // An unknown key matches nothing here, so its value is left unread whatever it contains.
        for (std::size_t i = 0; i < N; ++i) {
          if (keys[i] == name) {
            seen[i] = true;
            Result<void> read = read_value(i, value);
            if (!read) {
              return read;
            }
            break;
          }
        }
      }
    }
    // Runs after the whole mapping was read, so a fault inside a value is reported before a
    // missing key. A rule lacking both expr and annotations is reported for `expr`, at the
    // position where the rule starts.
    for (std::size_t i = 0; i < N; ++i) {
      if (required[i] && !seen[i]) {
        return fail("missing field `" + std::string(keys[i]) + "`" +
                    position(node->start_mark));
      }
    }
    return {};
  }

  // Entries read before a fault stay in `out`; the callers then drop the record that holds the
  // list. A list key with nothing after it is a type error, not an empty list, which has to be
  // written as [].
  template <typename T>
  Result<void> read_list(const yaml_node_t* node, std::vector<T>& out,
                         Result<T> (Reader::*read_item)(const yaml_node_t*)
                             const) const {
    if (node->type != YAML_SEQUENCE_NODE) {
      return type_error(node, "a sequence");
    }
    // `top` points one past the last item in use, so an empty sequence runs the loop zero times.
    for (const yaml_node_item_t* item = node->data.sequence.items.start;
         item < node->data.sequence.items.top; ++item) {
      const yaml_node_t* entry = node_at(*item);
      if (entry == nullptr) {
        return fail("broken YAML node graph");
      }
      Result<T> read = (this->*read_item)(entry);
      if (!read) {
        return std::unexpected(std::move(read).error());
      }
      out.push_back(std::move(*read));
    }
    return {};
  }

  // Takes a scalar of whatever style as text: 5 becomes "5" and ~ stays "~". A required field with
  // nothing after its colon is therefore an empty string, not a fault.
  static Result<void> read_text(const yaml_node_t* node, std::string& out) {
    if (node->type != YAML_SCALAR_NODE) {
      return type_error(node, "a string");
    }
    out = scalar_text(node);
    return {};
  }

  // A bare null means absent, while the quoted "null" is kept as a string. needs_quotes relies on
  // this when it quotes such words on writing.
  static Result<void> read_optional_text(const yaml_node_t* node,
                                         std::optional<std::string>& out) {
    if (is_null(node)) {
      out.reset();
      return {};
    }
    std::string text;
    Result<void> read = read_text(node, text);
    if (!read) {
      return read;
    }
    out = std::move(text);
    return {};
  }

  // The index of the spelling found becomes the enum value, so the spellings must be listed in the
  // order of the enumerators, whose values must be 0 and 1. A match is exact, case included.
  template <typename E>
  static Result<void> read_enum(
      const yaml_node_t* node, std::string_view name,
      const std::array<std::string_view, 2>& spellings, E& out) {
    if (node->type != YAML_SCALAR_NODE) {
      return type_error(node, "enum " + std::string(name));
    }
    std::string_view text = scalar_text(node);
    for (std::size_t i = 0; i < spellings.size(); ++i) {
      if (text == spellings[i]) {
        out = static_cast<E>(i);
        return {};
      }
    }
    return fail("unknown variant `" + std::string(text) + "`, expected `" +
                std::string(spellings[0]) + "` or `" +
                std::string(spellings[1]) + "`" + position(node->start_mark));
  }

  // Fills a local Alert that is returned once the whole record was read, so a caller does not see
  // a partial one.
  Result<Alert> read_alert(const yaml_node_t* node) const {
    Alert alert;
    Result<void> read = read_record(
        node, "struct Alert", Keys::kAlert, Keys::kAlertRequired,
        [&](std::size_t field, const yaml_node_t* value) -> Result<void> {
          if (field == 0) {
            return read_text(value, alert.name);
          }
          return read_list<Rule>(value, alert.rules, &Reader::read_rule);
        });
    if (!read) {
      return std::unexpected(std::move(read).error());
    }
    return alert;
  }

  Result<Rule> read_rule(const yaml_node_t* node) const {
    Rule rule;
    Result<void> read = read_record(
        node, "struct Rule", Keys::kRule, Keys::kRuleRequired,
        [&](std::size_t field, const yaml_node_t* value) -> Result<void> {
          switch (field) {
            case 0:
              return read_text(value, rule.alert);
            case 1:
              return read_text(value, rule.expr);
            case 2:
              return read_optional_text(value, rule.for_);
            case 3: {
              // Tested before read_label, where "labels:" with nothing after it would count as a
              // record without keys and fail with missing field `severity`.
              if (is_null(value)) {
                rule.labels.reset();
                return {};
              }
              Result<Label> label = read_label(value);
              if (!label) {
                return std::unexpected(std::move(label).error());
              }
              rule.labels = std::move(*label);
              return {};
            }
            // Index 4, annotations. It has no null case of its own: the record is required, so a
            // null must end in an error.
            default: {
              Result<Annotation> annotation = read_annotation(value);
              if (!annotation) {
                return std::unexpected(std::move(annotation).error());
              }
              rule.annotations = std::move(*annotation);
              return {};
            }
          }
        });
    if (!read) {
      return std::unexpected(std::move(read).error());
    }
    return rule;
  }

  Result<Label> read_label(const yaml_node_t* node) const {
    Label label;
    Result<void> read = read_record(
        node, "struct Label", Keys::kLabel, Keys::kLabelRequired,
        [&](std::size_t field, const yaml_node_t* value) -> Result<void> {
          switch (field) {
            case 0:
              return read_enum(value, "Severity", {"medium", "critical"},
                               label.severity);
            case 1:
              return read_enum(value, "WaitType", {"shortWait", "longWait"},
                               label.type);
            // Index 2, value, the one label key that may be missing or null.
            default:
              return read_optional_text(value, label.value);
          }
        });
    if (!read) {
      return std::unexpected(std::move(read).error());
    }
    return label;
  }

  Result<Annotation> read_annotation(const yaml_node_t* node) const {
    Annotation annotation;
    Result<void> read = read_record(
        node, "struct Annotation", Keys::kAnnotation, Keys::kAnnotationRequired,
        [&](std::size_t field, const yaml_node_t* value) -> Result<void> {
          if (field == 0) {
            return read_text(value, annotation.summary);
          }
          return read_text(value, annotation.description);
        });
    if (!read) {
      return std::unexpected(std::move(read).error());
    }
    return annotation;
  }

  yaml_document_t* document_;
};

// Reads the body straight from the parser's events into the model, with no
// document tree: the path every file the tool wrote itself takes. It gives
// up (false) on whatever it does not take as it is: aliases, anchors, tags,
// keys that are no scalars, and every fault. The document walk above then
// reads the text again and says what is wrong; whatever this reader
// accepts, the walk accepts as the same model.
class EventReader {
 public:
  explicit EventReader(yaml_parser_t* parser) : parser_(parser) {}
  // Frees the last event, which is still held after success as well as after an early refusal. The
  // parser belongs to the caller.
  ~EventReader() { drop_event(); }
  // A copy would hold the same event memory, and both destructors would free it.
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // After false, `alerts` may be partly filled and must be thrown away.
  bool read(AlertsYaml& alerts) {
    // The bare next() makes the root's first event the current one. The read functions below all
    // rely on this: each starts with the first event of its value as current and, on success, ends
    // with the last one as current. Empty text fails at the document start and is left to the
    // walk.
    if (!next(YAML_STREAM_START_EVENT) || !next(YAML_DOCUMENT_START_EVENT) ||
        !next() || !read_alerts_yaml(alerts) ||
        !next(YAML_DOCUMENT_END_EVENT)) {
      return false;
    }
    // A second document goes to the walk, which reports it.
    return next(YAML_STREAM_END_EVENT);
  }

 private:
  // The next event; false on a parser fault and on what this reader leaves
  // to the walk.
  bool next() {
    // Frees the previous event, so a view taken from text() is dead after this call. What is
    // needed later must be copied first.
    drop_event();
    if (yaml_parser_parse(parser_, &event_) == 0) {
      return false;
    }
    // Set before the type is judged, so that a refused event is freed too.
    has_event_ = true;
    switch (event_.type) {
      case YAML_ALIAS_EVENT:
        return false;
      // A tag can change the meaning, as !!null does in the walk. Here just style and spelling are
      // looked at, so a tagged scalar must be refused.
      case YAML_SCALAR_EVENT:
        return event_.data.scalar.anchor == nullptr &&
               event_.data.scalar.tag == nullptr;
      case YAML_SEQUENCE_START_EVENT:
        return event_.data.sequence_start.anchor == nullptr &&
               event_.data.sequence_start.tag == nullptr;
      case YAML_MAPPING_START_EVENT:
        return event_.data.mapping_start.anchor == nullptr &&
               event_.data.mapping_start.tag == nullptr;
      default:
        return true;
    }
  }

  bool next(yaml_event_type_t type) { return next() && event_.type == type; }

  void drop_event() {
    if (has_event_) {
      yaml_event_delete(&event_);
      has_event_ = false;
    }
  }

  bool is_scalar() const { return event_.type == YAML_SCALAR_EVENT; }

  // Borrowed from the current event and valid until the next call of next(). The current event
  // must be a scalar, as the union member read here belongs to that type.
  std::string_view text() const {
    return {reinterpret_cast<const char*>(event_.data.scalar.value),
            event_.data.scalar.length};
  }

  // Unquoted null spellings, as the walk reads them.
  bool is_null() const {
    // No tag to consider here, unlike in the walk: next() has already refused tagged scalars.
    if (!is_scalar() || event_.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) {
      return false;
    }
    std::string_view value = text();
    return value.empty() || value == "~" || value == "null" ||
           value == "Null" || value == "NULL";
  }

  // Past the value whose first event is the current one.
  bool skip_value() {
    // Stops on the last event of the value, not one beyond it. For [a, {b: c}] the depth goes 1,
    // 1, 2, 2, 2, 1, 0; a scalar returns at once with depth 0. An anchor or alias inside the
    // skipped value still makes next() fail and sends the text to the walk.
    int depth = 0;
    for (;;) {
      switch (event_.type) {
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT:
          ++depth;
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          --depth;
          break;
        default:
          break;
      }
      if (depth == 0) {
        return true;
      }
      if (!next()) {
        return false;
      }
    }
  }

  // One record whose mapping starts at the current event: `read_value(i)`
  // for the value of known key i (the current event being its first), the
  // values of other keys skipped. Every required key must appear, and no
  // key twice.
  template <std::size_t N, typename ReadValue>
  bool read_record(const std::array<std::string_view, N>& keys,
                   const std::array<bool, N>& required, ReadValue read_value) {
    // This also refuses a key with nothing after it, which the walk takes for a record without
    // keys and then reports by the field it misses.
    if (event_.type != YAML_MAPPING_START_EVENT) {
      return false;
    }
    std::array<bool, N> seen{};
    // Holds copies, because the view of a key dies when its value is read. It exists to catch
    // repeated unknown keys; known ones are covered by `seen`.
    std::vector<std::string> other_keys;  // Rare: only hand-edited files.
    for (;;) {
      if (!next()) {
        return false;
      }
      if (event_.type == YAML_MAPPING_END_EVENT) {
        break;
      }
      if (!is_scalar()) {
        return false;
      }
      std::string_view name = text();
      std::size_t index = 0;
      // Ends with index == N when the name is unknown.
      while (index < N && keys[index] != name) {
        ++index;
      }
      if (index == N) {
        for (const std::string& other : other_keys) {
          if (other == name) {
            return false;
          }
        }
        other_keys.emplace_back(name);
        if (!next() || !skip_value()) {
          return false;
        }
        continue;
      }
      // The order matters: the repeat test comes before the first value could be overwritten,
      // next() moves from the key to its value, and read_value leaves the value's last event
      // current, so the loop's next() meets the following key or the end of the mapping.
      if (seen[index] || !next() || !read_value(index)) {
        return false;
      }
      seen[index] = true;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (required[i] && !seen[i]) {
        return false;
      }
    }
    return true;
  }

  template <typename T, typename ReadItem>
  bool read_list(std::vector<T>& out, ReadItem read_item) {
    if (event_.type != YAML_SEQUENCE_START_EVENT) {
      return false;
    }
    for (;;) {
      if (!next()) {
        return false;
      }
      if (event_.type == YAML_SEQUENCE_END_EVENT) {
        return true;
      }
      // The item is built in place, so a refused one stays at the end of `out`. That does no harm
      // because the whole model is then discarded.
      if (!read_item(out.emplace_back())) {
        return false;
      }
    }
  }

  bool read_text(std::string& out) {
    if (!is_scalar()) {
      return false;
    }
    // Copies the text into the model, which must not point into the event.
    out.assign(text());
    return true;
  }

  bool read_optional_text(std::optional<std::string>& out) {
    if (is_null()) {
      out.reset();
      return true;
    }
    // emplace() makes the optional present before the text is read; if the value is no scalar, the
    // false result discards it with the model.
    return read_text(out.emplace());
  }

  // As in the walk, the index becomes the enum value, so the spellings must follow the order of
  // the enumerators.
  template <typename E>
  bool read_enum(const std::array<std::string_view, 2>& spellings, E& out) {
    if (!is_scalar()) {
      return false;
    }
    for (std::size_t i = 0; i < spellings.size(); ++i) {
      if (text() == spellings[i]) {
        out = static_cast<E>(i);
        return true;
      }
    }
    return false;
  }

  bool read_alerts_yaml(AlertsYaml& alerts) {
    return read_record(
        Keys::kAlertsYaml, Keys::kAlertsYamlRequired, [&](std::size_t) {
          return read_list(alerts.groups,
                           [this](Alert& group) { return read_alert(group); });
        });
  }

  bool read_alert(Alert& group) {
    return read_record(
        Keys::kAlert, Keys::kAlertRequired, [&](std::size_t field) {
          if (field == 0) {
            return read_text(group.name);
          }
          return read_list(group.rules,
                           [this](Rule& rule) { return read_rule(rule); });
        });
  }

  bool read_rule(Rule& rule) {
    return read_record(Keys::kRule, Keys::kRuleRequired,
                       [&](std::size_t field) {
                         switch (field) {
                           case 0:
                             return read_text(rule.alert);
                           case 1:
                             return read_text(rule.expr);
                           case 2:
                             return read_optional_text(rule.for_);
                           case 3:
                             // Without this test a null would reach read_label, be refused for not
                             // being a mapping, and send the whole file through the slower walk.
                             if (is_null()) {
                               rule.labels.reset();
                               return true;
                             }
                             return read_label(rule.labels.emplace());
                           default:
                             return read_annotation(rule.annotations);
                         }
                       });
  }

  // The spellings here, in Reader::read_label and in Writer::write_label must agree; otherwise the
  // two readers would differ, or a written file could not be read back.
  bool read_label(Label& label) {
    return read_record(
        Keys::kLabel, Keys::kLabelRequired, [&](std::size_t field) {
          switch (field) {
            case 0:
              return read_enum({"medium", "critical"}, label.severity);
            case 1:
              return read_enum({"shortWait", "longWait"}, label.type);
            default:
              return read_optional_text(label.value);
          }
        });
  }

  bool read_annotation(Annotation& annotation) {
    return read_record(Keys::kAnnotation, Keys::kAnnotationRequired,
                       [&](std::size_t field) {
                         return read_text(field == 0 ? annotation.summary
                                                     : annotation.description);
                       });
  }

  yaml_parser_t* parser_;
  yaml_event_t event_{};
  bool has_event_ = false;
};

// Loads the next document; a document without a root node means the
// stream has ended.
Result<DocumentPtr> load_document(yaml_parser_t* parser) {
  DocumentPtr document(new yaml_document_t{});
  if (yaml_parser_load(parser, document.get()) == 0) {
    // On failure libyaml has already freed and cleared the document.
    return fail(parser_error_text(*parser));
  }
  // A document without a root is also a success, so callers must test the root before they use it.
  return document;
}

Result<ParserPtr> make_parser(std::string_view text) {
  ParserPtr parser(new yaml_parser_t{});
  if (yaml_parser_initialize(parser.get()) == 0) {
    // Not initialised: nothing to delete beyond the struct itself.
    delete parser.release();
    return fail("cannot initialise the YAML parser");
  }
  // libyaml keeps the pointer and does not copy the input, so `text` must stay alive for as long
  // as the parser is used.
  yaml_parser_set_input_string(
      parser.get(), reinterpret_cast<const unsigned char*>(text.data()),
      text.size());
  return parser;
}

// The whole document as a node graph, then the walk over it: slower, but
// it names each fault with its position.
Result<AlertsYaml> walk_alerts_yaml(std::string_view text) {
  // Needs a parser of its own: the one the event reader used has already consumed part of the
  // input.
  Result<ParserPtr> parser = make_parser(text);
  if (!parser) {
    return std::unexpected(std::move(parser).error());
  }
  Result<DocumentPtr> first = load_document(parser->get());
  if (!first) {
    return std::unexpected(std::move(first).error());
  }
  const yaml_node_t* root = yaml_document_get_root_node(first->get());
  // Empty text, or text with nothing but comments, ends up here.
  if (root == nullptr) {
    return fail("the text holds no YAML document");
  }
  // Loading once more also parses what follows the first document, so a syntax fault there is
  // reported instead of ignored. The first document has its own nodes and is not touched by this.
  Result<DocumentPtr> second = load_document(parser->get());
  if (!second) {
    return std::unexpected(std::move(second).error());
  }
  if (yaml_document_get_root_node(second->get()) != nullptr) {
    return fail("the text holds more than one YAML document");
  }
  // `root` points into `first`, which lives until the walk returns. The model copies its strings,
  // so nothing in the result refers to the document.
  return Reader(first->get()).read_alerts_yaml(root);
}

// ---- Writing ----

struct EmitterDeleter {
  void operator()(yaml_emitter_t* emitter) const {
    yaml_emitter_delete(emitter);
    delete emitter;
  }
};
using EmitterPtr = std::unique_ptr<yaml_emitter_t, EmitterDeleter>;

// A plain range test gives false for the negative char values of non-ASCII bytes, which
// std::isdigit must not be given.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Texts that some reader of the file would take for a number: a YAML 1.2
// core or YAML 1.1 integer or float (0x1F, 0o17, 017, 1_000, 1:20, 1e3,
// 1.5, .5) or a YAML 1.1 timestamp. Deliberately broad: a needless quote
// costs nothing, a missing one changes the value.
bool looks_numeric(std::string_view text) {
  // At most one sign is dropped. "-1_000" goes on as "1_000", starts with a digit, has number
  // characters throughout and so counts as numeric.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    text.remove_prefix(1);
    // yaml.v2 drops every "_" before reading a number: "+_1" is 1.
    while (!text.empty() && text.front() == '_') {
      text.remove_prefix(1);
    }
  }
  // Tested after the sign is gone, so "-.inf" is caught as well. The .nan spellings take no sign
  // and stand in the word list of needs_quotes.
  if (text == ".inf" || text == ".Inf" || text == ".INF") {
    return true;
  }
  if (text.empty()) {
    return false;
  }
  bool starts_number =
      is_digit(text.front()) ||
      (text.front() == '.' && text.size() > 1 && is_digit(text[1]));
  if (!starts_number) {
    return false;
  }
  // Needs a test of its own, since "2024-05-01 10:00:00" has a space, which the character set
  // below would not accept.
  if (text.size() >= 5 && is_digit(text[0]) && is_digit(text[1]) &&
      is_digit(text[2]) && is_digit(text[3]) && text[4] == '-') {
    return true;  // 2024-05-01, with or without a time after it.
  }
  constexpr std::string_view kNumberChars = "0123456789abcdefABCDEF_:.+-xXoO";
  // "5m" is not numeric because of the m and stays plain. "5d" is quoted, as d is a hex digit in
  // the set. "10 errors" fails on the space.
  return text.find_first_not_of(kNumberChars) == std::string_view::npos;
}

// A text that a YAML 1.2 core-schema reader or a YAML 1.1 reader would not
// read back as the same string when written plain.
bool needs_quotes(std::string_view text) {
  // Every word below is short, and every number starts with one of these.
  constexpr std::string_view kNumberStarts = "0123456789+-.";
  // The size test comes first and keeps front() off an empty text. "critical" leaves here at once;
  // "false", with five characters, goes on to the word list; "2024-05-01" goes on because of its
  // first digit.
  if (text.size() > 5 &&
      kNumberStarts.find(text.front()) == std::string_view::npos) {
    return false;
  }
  // Nulls, the booleans of YAML 1.1 with yes, no, on and off, the not-a-number spellings, the
  // merge key << and the value key =. The empty text is included because written plain it would
  // read back as null.
  static constexpr std::array<std::string_view, 32> kWords = {
      "",      "~",     "null",  "Null", "NULL", "true", "True", "TRUE",
      "false", "False", "FALSE", "y",    "Y",    "yes",  "Yes",  "YES",
      "n",     "N",     "no",    "No",   "NO",   "on",   "On",   "ON",
      "off",   "Off",   "OFF",   ".nan", ".NaN", ".NAN", "<<",   "="};
  for (std::string_view word : kWords) {
    if (text == word) {
      return true;
    }
  }
  return looks_numeric(text);
}

// What a text holds, found in one pass: characters that a block or plain
// scalar would not carry through a reader unchanged (line ends other than a
// line feed are normalised, control characters are not allowed), which go
// double-quoted where libyaml escapes them; and line feeds.
struct TextScan {
  bool needs_escapes = false;
  // Complete only when needs_escapes is false, as the scan returns at the first character that
  // needs escaping. text_style therefore looks at needs_escapes first.
  bool has_line_feed = false;
};

TextScan scan_text(std::string_view text) {
  TextScan scan;
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size; ++i) {
    // Eight printable ASCII bytes at a time: no byte below 0x20 (borrow),
    // none from 0x7f up (high bit, or carry from 0x7f).
    constexpr std::uint64_t kOnes = 0x0101010101010101U;
    constexpr std::uint64_t kHighs = 0x8080808080808080U;
    std::uint64_t word = 0;
    while (i + sizeof word <= size) {
      // memcpy reads eight bytes from an unaligned place without breaking the aliasing rules. Byte
      // order does not matter, as the test asks just whether some byte stands out.
      std::memcpy(&word, text.data() + i, sizeof word);
      // A tab, 0x09, gives 0x09 - 0x20 = 0xe9 in its byte, and the high bit survives & ~word. An
      // "A", 0x41, gives 0x21 and stays clear. The plain `word` term finds bytes from 0x80 up, and
      // 0x7f + 1 = 0x80 finds DEL. A borrow or carry can disturb a neighbour, but it starts in a
      // byte that is itself flagged, so a word of printable bytes is never stopped.
      if ((((word - 0x20 * kOnes) & ~word) | word | (word + kOnes)) & kHighs) {
        break;
      }
      i += sizeof word;
    }
    // The strides may have used up the text exactly, and text[i] would then lie past its end.
    if (i == size) {
      break;
    }
    auto c = static_cast<unsigned char>(text[i]);
    // Reached for the last bytes of a text and for those around a byte that stopped the stride.
    // After each single step the loop tries eight at a time again.
    if (c >= 0x20 && c < 0x7f) {
      continue;
    }
    if (c == '\n') {
      scan.has_line_feed = true;
      continue;
    }
    if (c < 0x80) {
      scan.needs_escapes = true;  // C0 controls and DEL.
      return scan;
    }
    // Gives 0 past the end, which matches none of the byte patterns below, so a sequence cut short
    // at the end is not read beyond the text.
    auto next = [&](std::size_t offset) {
      return i + offset < size ? static_cast<unsigned char>(text[i + offset])
                               : 0;
    };
    // These are UTF-8 sequences: c2 85 is NEL and needs escaping, while c2 a0, the no-break space,
    // lies outside the range and passes. Other non-ASCII text is stepped through byte by byte;
    // continuation bytes lie in 80 to bf and cannot be taken for one of these lead bytes.
    if ((c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) ||  // C1, NEL.
        (c == 0xe2 && next(1) == 0x80 &&
         (next(2) == 0xa8 || next(2) == 0xa9)) ||  // Line, paragraph sep.
        (c == 0xef && next(1) == 0xbb && next(2) == 0xbf)) {  // BOM.
      scan.needs_escapes = true;
      return scan;
    }
  }
  return scan;
}

// The order of the tests decides: a text with both a tab and a line feed goes double-quoted, since
// a literal block could not escape the tab. A block or quoted scalar is not resolved to a number
// or a null, so the word test matters just for what would be plain. "a\nb" becomes a block, "5"
// becomes '5' and "5m" stays plain.
yaml_scalar_style_t text_style(std::string_view text) {
  TextScan scan = scan_text(text);
  if (scan.needs_escapes) {
    return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
  }
  if (scan.has_line_feed) {
    // libyaml picks the chomping and indentation indicators, and falls
    // back to double quotes where a literal block could not hold the text
    // (trailing spaces on a line).
    return YAML_LITERAL_SCALAR_STYLE;
  }
  if (needs_quotes(text)) {
    return YAML_SINGLE_QUOTED_SCALAR_STYLE;
  }
  // libyaml falls back to single quotes where plain is not allowed
  // ("a: b", "- x", "#x", " lead", "trail ").
  return YAML_PLAIN_SCALAR_STYLE;
}

// Sends the model to a libyaml emitter as a run of events; the emitter hands its text to output(),
// which passes it to the sink. The small methods return false at the first failure, and the &&
// chains then stop without emitting more. What went wrong stays in bad_field_ or in the emitter,
// and write() turns it into the error. The emitter holds a pointer to this object, so it must not
// move while writing.
class Writer {
 public:
  explicit Writer(const TextSink& sink)
      : emitter_(new yaml_emitter_t{}), sink_(sink) {}

  Result<void> write(const AlertsYaml& alerts) {
    if (yaml_emitter_initialize(emitter_.get()) == 0) {
      emitter_.reset();
      return fail("cannot initialise the YAML emitter");
    }
    yaml_emitter_set_output(emitter_.get(), &Writer::output, this);
    // Non-ASCII characters are written as they are, not as escapes, and the width of -1 turns off
    // line folding, so a long expression stays on one line.
    yaml_emitter_set_unicode(emitter_.get(), 1);
    yaml_emitter_set_width(emitter_.get(), -1);
    yaml_emitter_set_indent(emitter_.get(), 2);
    yaml_emitter_set_break(emitter_.get(), YAML_LN_BREAK);

    yaml_event_t event;
    // libyaml demands this order of events. One struct serves them all because emit() gives its
    // content away before it is filled again. The two flags of 1 make the document markers
    // implicit. The flush must come last, so that what the emitter still buffers reaches output()
    // before tail_ is examined.
    bool ok = yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING) &&
              emit(event) &&
              yaml_document_start_event_initialize(&event, nullptr, nullptr,
                                                   nullptr, 1) &&
              emit(event) && write_alerts_yaml(alerts) &&
              yaml_document_end_event_initialize(&event, 1) && emit(event) &&
              yaml_stream_end_event_initialize(&event) && emit(event) &&
              yaml_emitter_flush(emitter_.get());
    if (!ok) {
      // bad_field_ is asked first: a text refused by the check in text() did not reach the
      // emitter, which then has no error to tell.
      return fail(bad_field_ != nullptr ? std::string("field ") + bad_field_ +
                                              " is not valid UTF-8"
                                        : error_text());
    }
    // After a "|+" block libyaml closes the document with "...", although
    // nothing follows it; the body is written without end marker.
    constexpr std::string_view kEndMarker = "\n...\n";
    std::string_view tail(tail_.data(), tail_size_);
    if (tail.ends_with(kEndMarker)) {
      // Removes four of the five bytes and keeps the first line feed, which ends the block. Text
      // from the model cannot look like the marker, because the lines of a block are indented.
      tail.remove_suffix(kEndMarker.size() - 1);
    }
    // The sink gets the last bytes here; until now they were held back and not yet written.
    if (!tail.empty() && !sink_(tail)) {
      return fail("write error");
    }
    return {};
  }

 private:
  std::string error_text() const {
    if (emitter_->error == YAML_MEMORY_ERROR) {
      return "out of memory while writing YAML";
    }
    // A sink that returns false inside output() surfaces here too, as libyaml's own write error.
    if (emitter_->problem != nullptr) {
      return emitter_->problem;
    }
    // Reached when an event could not even be built, which leaves no problem text in the emitter.
    return "the YAML writer rejected a text (is it valid UTF-8?)";
  }

  bool emit(yaml_event_t& event) {
    // The emitter takes ownership of the event, also on failure.
    return yaml_emitter_emit(emitter_.get(), &event) != 0;
  }

  // Every text here is a fixed name or one that text() has checked.
  bool scalar(std::string_view text, yaml_scalar_style_t style) {
    yaml_event_t event;
    // libyaml copies the text into the event, so `text` need live just for this call and nothing
    // is written through the cast. The two flags of 1 let the tag be left out for plain and for
    // quoted scalars.
    return yaml_scalar_event_initialize(
               &event, nullptr, nullptr,
               reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
               static_cast<int>(text.size()), 1, 1, style) != 0 &&
           emit(event);
  }

  // Also used for the enum values in write_label. Fixed names go plain without a check, so a new
  // one must not be a word that needs_quotes would quote.
  bool key(std::string_view name) {
    return scalar(name, YAML_PLAIN_SCALAR_STYLE);
  }

  // The emitter's own check lets the bytes of a UTF-16 surrogate through,
  // which the reader then rejects: the writer checks every text itself.
  bool text(const char* field, std::string_view value) {
    if (!valid_utf8(value)) {
      // Stores the pointer itself, so `field` must be a string literal or live as long as the
      // writer.
      bad_field_ = field;
      return false;
    }
    return scalar(value, text_style(value));
  }

  bool mapping_start() {
    yaml_event_t event;
    return yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1,
                                               YAML_BLOCK_MAPPING_STYLE) != 0 &&
           emit(event);
  }

  bool mapping_end() {
    yaml_event_t event;
    return yaml_mapping_end_event_initialize(&event) != 0 && emit(event);
  }

  // An empty list has no block form, so it goes as "[]".
  bool sequence_start(bool empty) {
    yaml_event_t event;
    return yaml_sequence_start_event_initialize(
               &event, nullptr, nullptr, 1,
               empty ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE) !=
               0 &&
           emit(event);
  }

  bool sequence_end() {
    yaml_event_t event;
    return yaml_sequence_end_event_initialize(&event) != 0 && emit(event);
  }

  bool write_alerts_yaml(const AlertsYaml& alerts) {
    if (!mapping_start() || !key("groups") ||
        !sequence_start(alerts.groups.empty())) {
      return false;
    }
    for (const Alert& group : alerts.groups) {
      if (!write_alert(group)) {
        return false;
      }
    }
    return sequence_end() && mapping_end();
  }

  bool write_alert(const Alert& group) {
    if (!mapping_start() || !key("name") || !text("name", group.name) ||
        !key("rules") || !sequence_start(group.rules.empty())) {
      return false;
    }
    for (const Rule& rule : group.rules) {
      if (!write_rule(rule)) {
        return false;
      }
    }
    return sequence_end() && mapping_end();
  }

  bool write_rule(const Rule& rule) {
    if (!mapping_start() || !key("alert") || !text("alert", rule.alert) ||
        !key("expr") || !text("expr", rule.expr)) {
      return false;
    }
    // An absent value leaves out the key too and reads back as absent. A value that is present but
    // empty is written as '' by text_style, so it reads back as an empty string.
    if (rule.for_ && (!key("for") || !text("for", *rule.for_))) {
      return false;
    }
    if (rule.labels && (!key("labels") || !write_label(*rule.labels))) {
      return false;
    }
    // The first mapping_end closes the annotations, the second the rule.
    return key("annotations") && mapping_start() && key("summary") &&
           text("summary", rule.annotations.summary) && key("description") &&
           text("description", rule.annotations.description) && mapping_end() &&
           mapping_end();
  }

  bool write_label(const Label& label) {
    if (!mapping_start() || !key("severity") ||
        !key(label.severity == Severity::medium ? "medium" : "critical") ||
        !key("type") ||
        !key(label.type == WaitType::shortWait ? "shortWait" : "longWait")) {
      return false;
    }
    if (label.value && (!key("value") || !text("value", *label.value))) {
      return false;
    }
    return mapping_end();
  }

  // The emitter's output, passed on as it comes except for its last few
  // bytes, which may turn out to be the end marker.
  static int output(void* data, unsigned char* buffer, size_t size) {
    // A C callback has no `this`, so the object comes back through the pointer given to
    // yaml_emitter_set_output. Returning 0 tells libyaml that the write failed.
    Writer& writer = *static_cast<Writer*>(data);
    std::string_view piece(reinterpret_cast<const char*>(buffer), size);
    std::array<char, kTail>& tail = writer.tail_;
    if (piece.size() < kTail) {
      // Keep the last kTail bytes of what is held and what came.
      std::size_t total = writer.tail_size_ + piece.size();
      // With 5 bytes held and 3 coming, total is 8 and out is 3: the 3 oldest go to the sink, the
      // other 2 move to the front and the new 3 follow, 5 again. As the piece is shorter than
      // kTail, `out` cannot exceed what is held.
      if (total > kTail) {
        std::size_t out = total - kTail;
        if (!writer.sink_(std::string_view(tail.data(), out))) {
          return 0;
        }
        // memmove, because source and target overlap when less than half is sent on.
        std::memmove(tail.data(), tail.data() + out, writer.tail_size_ - out);
        writer.tail_size_ -= out;
      }
      std::memcpy(tail.data() + writer.tail_size_, piece.data(), piece.size());
      writer.tail_size_ += piece.size();
      return 1;
    }
    // The held bytes come before the piece in the text, so they go out first. The sink can be
    // given an empty view here: on the first call nothing is held, and a piece of exactly kTail
    // bytes is held back whole.
    if (!writer.sink_(std::string_view(tail.data(), writer.tail_size_)) ||
        !writer.sink_(piece.substr(0, piece.size() - kTail))) {
      return 0;
    }
    std::memcpy(tail.data(), piece.data() + piece.size() - kTail, kTail);
    writer.tail_size_ = kTail;
    return 1;
  }

  // Must equal the length of kEndMarker in write(): with fewer bytes held, the marker could not be
  // recognised.
  static constexpr std::size_t kTail = 5;  // "\n...\n"

  EmitterPtr emitter_;
  // A reference, so the sink must outlive the writer; write_yaml uses a temporary Writer within
  // the sink's lifetime.
  const TextSink& sink_;
  std::array<char, kTail> tail_{};
  std::size_t tail_size_ = 0;
  const char* bad_field_ = nullptr;  // The field whose text was refused.
};

// ---- Stamps ----

// Reads exactly `width` digits at `pos`.
bool read_digits(std::string_view text, std::size_t pos, std::size_t width,
                 int& out) {
  // Checked before a character is read, so a short text gives false. Signs and spaces are refused
  // like other non-digits, and `out` is left alone on failure.
  if (pos + width > text.size()) {
    return false;
  }
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (!is_digit(text[i])) {
      return false;
    }
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

}  // namespace

Result<AlertsYaml> parse_alerts_yaml(std::string_view text) {
  Result<ParserPtr> parser = make_parser(text);
  if (!parser) {
    return std::unexpected(std::move(parser).error());
  }
  AlertsYaml alerts;
  // A false result says nothing about the reason, and `alerts` may be half filled; it is dropped
  // and the walk builds a new model.
  if (EventReader(parser->get()).read(alerts)) {
    return alerts;
  }
  return walk_alerts_yaml(text);
}

// Pieces may already have reached the sink when an error is returned, so a caller must not take
// what the sink received for a whole file unless this succeeds.
Result<void> write_yaml(const AlertsYaml& alerts, const TextSink& sink) {
  return Writer(sink).write(alerts);
}

Result<std::string> to_yaml(const AlertsYaml& alerts) {
  std::string text;
  Result<void> written = write_yaml(alerts, [&text](std::string_view piece) {
    text.append(piece);
    return true;
  });
  // The partly built text is dropped on failure.
  if (!written) {
    return std::unexpected(std::move(written).error());
  }
  return text;
}

Stamp stamp_now() {
  std::chrono::sys_time<std::chrono::nanoseconds> now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now());
  // floor rounds down for times before 1970 as well, so the time of day stays between zero and one
  // day. The date is in UTC.
  std::chrono::sys_days date = std::chrono::floor<std::chrono::days>(now);
  return Stamp{date, now - date};
}

// The fraction takes the shortest of no, three, six or nine digits that loses nothing: 500000000
// ns gives ".500", 1500000 ns gives ".001500" and 1 ns gives ".000000001". parse_stamp reads the
// text back when the separator is a space and the year has four digits.
std::string format_stamp(const Stamp& stamp, char separator) {
  std::chrono::year_month_day ymd(stamp.date);
  std::chrono::hh_mm_ss<std::chrono::nanoseconds> time(stamp.time_of_day);
  char buffer[64];
  int written = std::snprintf(
      buffer, sizeof buffer, "%04d-%02u-%02u%c%02d:%02d:%02d",
      static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
      static_cast<unsigned>(ymd.day()), separator,
      static_cast<int>(time.hours().count()),
      static_cast<int>(time.minutes().count()),
      static_cast<int>(time.seconds().count()));
  // A negative count from snprintf means failure and yields an empty text instead of a huge size.
  std::string text(buffer, written > 0 ? static_cast<std::size_t>(written) : 0);
  long long nanos = time.subseconds().count();
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      std::snprintf(buffer, sizeof buffer, ".%03lld", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      std::snprintf(buffer, sizeof buffer, ".%06lld", nanos / 1000);
    } else {
      std::snprintf(buffer, sizeof buffer, ".%09lld", nanos);
    }
    text += buffer;
  }
  return text;
}

Result<Stamp> parse_stamp(std::string_view text) {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  // "YYYY-MM-DD HH:MM:SS" is 19 characters; each digit group is fixed.
  bool shape =
      read_digits(text, 0, 4, year) && text.size() > 4 && text[4] == '-' &&
      read_digits(text, 5, 2, month) && text.size() > 7 && text[7] == '-' &&
      read_digits(text, 8, 2, day) && text.size() > 10 && text[10] == ' ' &&
      read_digits(text, 11, 2, hour) && text.size() > 13 && text[13] == ':' &&
      read_digits(text, 14, 2, minute) && text.size() > 16 && text[16] == ':' &&
      read_digits(text, 17, 2, second);
  if (!shape) {
    return fail("input is not of the form YYYY-MM-DD HH:MM:SS[.fraction]");
  }
  long long nanos = 0;
  // The shape test has read digits up to position 18, so the text has at least 19 characters and
  // substr cannot throw.
  std::string_view rest = text.substr(19);
  if (!rest.empty()) {
    // The search starts behind the expected point, so `digits` counts the point as well: ".25"
    // gives 3. A lone "." gives 1 and is refused, and more than 10 would mean a fraction finer
    // than nanoseconds.
    std::size_t digits = rest.find_first_not_of("0123456789", 1);
    if (digits == std::string_view::npos) {
      digits = rest.size();
    }
    if (rest.front() != '.' || digits == 1 || digits > 10) {
      return fail("trailing input after the seconds");
    }
    if (digits != rest.size()) {
      return fail("trailing input after the fraction");
    }
    // The result needs no check: there are one to nine digits, which fit a long long.
    std::from_chars(rest.data() + 1, rest.data() + digits, nanos);
    // Scales up to nanoseconds: ".25" gives 25 with digits 3, is multiplied by ten seven times and
    // becomes 250000000.
    for (std::size_t scale = digits - 1; scale < 9; ++scale) {
      nanos *= 10;
    }
  }
  std::chrono::year_month_day ymd{
      std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
      std::chrono::day(static_cast<unsigned>(day))};
  // ok() knows the length of each month, so 2023-02-29 is refused while 2024-02-29 passes. Hour 24
  // and a leap second written as 60 are refused too. Converting to sys_days below is meaningful
  // just for a date that passed this test.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    return fail("input is out of range");
  }
  return Stamp{std::chrono::sys_days(ymd), std::chrono::hours(hour) +
                                               std::chrono::minutes(minute) +
                                               std::chrono::seconds(second) +
                                               std::chrono::nanoseconds(nanos)};
}

}  // namespace tarnvik::types
