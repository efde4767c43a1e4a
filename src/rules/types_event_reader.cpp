#include "rules/types_event_reader.hpp"

#include <yaml.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "rules/types_libyaml.hpp"
#include "rules/types_schema.hpp"

namespace tarnvik::types {
namespace {

// One `visit` per kind of value, each reading the value whose first event
// is the current one.
class EventReader {
 public:
  using Outcome = bool;

  EventReader(yaml_parser_t* parser, std::size_t rule_estimate)
      : parser_(parser), rule_estimate_(rule_estimate) {}
  ~EventReader() { drop_event(); }
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  bool read(AlertsYaml& alerts) {
    if (!next(YAML_STREAM_START_EVENT) || !next(YAML_DOCUMENT_START_EVENT) ||
        !next() || !visit(alerts) || !next(YAML_DOCUMENT_END_EVENT)) {
      return false;
    }
    // A second document goes to the tree reader, which reports it.
    return next(YAML_STREAM_END_EVENT);
  }

  bool visit(std::string& out) const {
    if (!is_scalar()) {
      return false;
    }
    out.assign(text());
    return true;
  }

  template <schema::Enum E>
  bool visit(E& out) const {
    if (!is_scalar()) {
      return false;
    }
    std::optional<E> value = schema::parse_spelling<E>(text());
    if (!value) {
      return false;
    }
    out = *value;
    return true;
  }

  template <typename T>
  bool visit(std::vector<T>& out) {
    if (event_.type != YAML_SEQUENCE_START_EVENT) {
      return false;
    }
    if constexpr (std::is_same_v<T, Rule>) {
      // Grown by doubling, a list of a million rules would for a moment
      // hold half as many again; the first list takes the estimate.
      out.reserve(std::exchange(rule_estimate_, 0));
    }
    for (;;) {
      if (!next()) {
        return false;
      }
      if (event_.type == YAML_SEQUENCE_END_EVENT) {
        return true;
      }
      if (!visit(out.emplace_back())) {
        return false;
      }
    }
  }

  // A null is an absent value.
  template <typename T>
  bool visit(std::optional<T>& out) {
    if (is_null()) {
      out.reset();
      return true;
    }
    return visit(out.emplace());
  }

  // Each known key's value read, the values of other keys skipped. Every
  // required key must appear, and no key twice.
  template <schema::Record R>
  bool visit(R& record) {
    constexpr auto& kKeys = schema::fields_of<EventReader, R>();
    if (event_.type != YAML_MAPPING_START_EVENT) {
      return false;
    }
    std::array<bool, std::size(kKeys)> seen{};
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
      while (index < std::size(kKeys) && kKeys[index].name != name) {
        ++index;
      }
      if (index == std::size(kKeys)) {
        if (!skip_other_key(name, other_keys)) {
          return false;
        }
        continue;
      }
      if (seen[index] || !next() || !kKeys[index].visit(*this, record)) {
        return false;
      }
      seen[index] = true;
    }
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
      if (kKeys[i].required && !seen[i]) {
        return false;
      }
    }
    return true;
  }

 private:
  // The next event; false on a parser fault and on what this reader leaves
  // to the tree reader.
  bool next() {
    drop_event();
    if (yaml_parser_parse(parser_, &event_) == 0) {
      return false;
    }
    has_event_ = true;
    switch (event_.type) {
      case YAML_ALIAS_EVENT:
        return false;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        --depth_;
        return true;
      case YAML_SCALAR_EVENT:
        return event_.data.scalar.anchor == nullptr &&
               event_.data.scalar.tag == nullptr;
      // Too deep: given up at once; the tree reader refuses it as early.
      case YAML_SEQUENCE_START_EVENT:
        return ++depth_ <= libyaml::kMaxDepth &&
               event_.data.sequence_start.anchor == nullptr &&
               event_.data.sequence_start.tag == nullptr;
      case YAML_MAPPING_START_EVENT:
        return ++depth_ <= libyaml::kMaxDepth &&
               event_.data.mapping_start.anchor == nullptr &&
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

  std::string_view text() const {
    return libyaml::as_text(event_.data.scalar.value,
                            event_.data.scalar.length);
  }

  // Unquoted null spellings, as the tree reader reads them.
  bool is_null() const {
    return is_scalar() && event_.data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
           schema::is_null_text(text());
  }

  // Past the value whose first event is the current one.
  bool skip_value() {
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

  // An unknown key `name` (the current event) and its value, skipped; a
  // second one of the same name is left to the tree reader.
  bool skip_other_key(std::string_view name,
                      std::vector<std::string>& other_keys) {
    for (const std::string& other : other_keys) {
      if (other == name) {
        return false;
      }
    }
    other_keys.emplace_back(name);
    return next() && skip_value();
  }

  yaml_parser_t* parser_;
  yaml_event_t event_{};
  bool has_event_ = false;
  int depth_ = 0;  // Mappings and sequences open.
  std::size_t rule_estimate_;
};

// How many rules `text` holds, counted as the writer starts each, with a
// little room for the merge to add some. No rule takes fewer than 32
// bytes, which bounds what a text full of the words can reserve.
std::size_t estimate_rules(std::string_view text) {
  constexpr std::string_view kRuleStart = "- alert: ";
  std::size_t count = 0;
  for (std::size_t at = text.find(kRuleStart); at != std::string_view::npos;
       at = text.find(kRuleStart, at + kRuleStart.size())) {
    ++count;
  }
  count = std::min(count, text.size() / 32);
  return count + count / 64 + 16;
}

}  // namespace

bool read_events(std::string_view text, AlertsYaml& alerts) {
  Result<libyaml::ParserPtr> parser = libyaml::make_parser(text);
  return parser &&
         EventReader(parser->get(), estimate_rules(text)).read(alerts);
}

}  // namespace tarnvik::types
