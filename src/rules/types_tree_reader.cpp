#include "rules/types_tree_reader.hpp"

#include <yaml.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rules/types_libyaml.hpp"
#include "rules/types_schema.hpp"

namespace tarnvik::types {
namespace {

using libyaml::position;

struct DocumentDeleter {
  void operator()(yaml_document_t* document) const {
    yaml_document_delete(document);
    delete document;
  }
};
using DocumentPtr = std::unique_ptr<yaml_document_t, DocumentDeleter>;

std::string_view scalar_text(const yaml_node_t* node) {
  return libyaml::as_text(node->data.scalar.value, node->data.scalar.length);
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
  if (node->tag != nullptr && std::string_view(reinterpret_cast<const char*>(
                                  node->tag)) == YAML_NULL_TAG) {
    return true;
  }
  return is_plain_scalar(node) && schema::is_null_text(scalar_text(node));
}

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

// Walks the loaded node graph, one `visit` per kind of value, each reading
// the node in `node_`. The model is a tree of fixed depth and unknown keys
// are never descended into, so alias cycles cannot loop.
class TreeReader {
 public:
  using Outcome = Result<void>;

  explicit TreeReader(yaml_document_t* document) : document_(document) {}

  Outcome read(const yaml_node_t* root, AlertsYaml& alerts) {
    node_ = root;
    return visit(alerts);
  }

  Outcome visit(std::string& out) const {
    if (node_->type != YAML_SCALAR_NODE) {
      return type_error(node_, "a string");
    }
    out = scalar_text(node_);
    return {};
  }

  template <schema::Enum E>
  Outcome visit(E& out) const {
    using Spellings = schema::Spellings<E>;
    if (node_->type != YAML_SCALAR_NODE) {
      return type_error(node_, Spellings::kName);
    }
    std::string_view text = scalar_text(node_);
    if (std::optional<E> value = schema::parse_spelling<E>(text)) {
      out = *value;
      return {};
    }
    return fail("unknown variant `" + std::string(text) + "`, expected `" +
                std::string(Spellings::kWords[0]) + "` or `" +
                std::string(Spellings::kWords[1]) + "`" +
                position(node_->start_mark));
  }

  template <typename T>
  Outcome visit(std::vector<T>& out) {
    const yaml_node_t* node = node_;
    if (node->type != YAML_SEQUENCE_NODE) {
      return type_error(node, "a sequence");
    }
    for (const yaml_node_item_t* item = node->data.sequence.items.start;
         item < node->data.sequence.items.top; ++item) {
      node_ = node_at(*item);
      if (node_ == nullptr) {
        return fail("broken YAML node graph");
      }
      T entry;
      Outcome read = visit(entry);
      if (!read) {
        return read;
      }
      out.push_back(std::move(entry));
    }
    return {};
  }

  // A null is an absent value; on a failure the caller drops the value.
  template <typename T>
  Outcome visit(std::optional<T>& out) {
    if (is_null(node_)) {
      out.reset();
      return {};
    }
    return visit(out.emplace());
  }

  // A fault inside a rule names the rule too, by its alert name when it
  // has one: a position alone is hard to find in a long file.
  Outcome visit(Rule& rule) {
    const yaml_node_t* node = node_;
    Outcome read = visit_record(rule);
    if (read) {
      return read;
    }
    std::optional<std::string_view> name = alert_name(node);
    if (!name) {
      return read;
    }
    return fail(read.error().message() + " in rule `" + std::string(*name) +
                "`");
  }

  template <schema::Record R>
  Outcome visit(R& record) {
    return visit_record(record);
  }

  // Each known key's value in the order of the text, then the first
  // missing required key in declaration order.
  template <schema::Record R>
  Outcome visit_record(R& record) {
    constexpr auto& kKeys = schema::fields_of<TreeReader, R>();
    const yaml_node_t* node = node_;
    // A key with nothing after it stands for a record without keys.
    bool empty_plain = is_plain_scalar(node) && scalar_text(node).empty();
    if (node->type != YAML_MAPPING_NODE && !empty_plain) {
      return type_error(node, schema::Schema<R>::kName);
    }
    std::array<bool, std::size(kKeys)> seen{};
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
          if (earlier == name) {
            return fail("duplicate field `" + std::string(name) + "`" +
                        position(key->start_mark));
          }
        }
        all_keys.push_back(name);
        for (std::size_t i = 0; i < std::size(kKeys); ++i) {
          if (kKeys[i].name == name) {
            seen[i] = true;
            node_ = value;
            Outcome read = kKeys[i].visit(*this, record);
            if (!read) {
              return read;
            }
            break;
          }
        }
      }
    }
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
      if (kKeys[i].required && !seen[i]) {
        return fail("missing field `" + std::string(kKeys[i].name) + "`" +
                    position(node->start_mark));
      }
    }
    return {};
  }

 private:
  // The scalar under "alert" in a mapping, if any.
  std::optional<std::string_view> alert_name(const yaml_node_t* node) const {
    if (node->type != YAML_MAPPING_NODE) {
      return std::nullopt;
    }
    for (const yaml_node_pair_t* pair = node->data.mapping.pairs.start;
         pair < node->data.mapping.pairs.top; ++pair) {
      const yaml_node_t* key = node_at(pair->key);
      const yaml_node_t* value = node_at(pair->value);
      if (key != nullptr && value != nullptr && key->type == YAML_SCALAR_NODE &&
          scalar_text(key) == "alert" && value->type == YAML_SCALAR_NODE) {
        return scalar_text(value);
      }
    }
    return std::nullopt;
  }

  const yaml_node_t* node_at(yaml_node_item_t index) const {
    return yaml_document_get_node(document_, index);
  }

  yaml_document_t* document_;
  const yaml_node_t* node_ = nullptr;  // The value being read.
};

// Loads the next document; a document without a root node means the
// stream has ended.
Result<DocumentPtr> load_document(yaml_parser_t* parser) {
  DocumentPtr document(new yaml_document_t{});
  if (yaml_parser_load(parser, document.get()) == 0) {
    // On failure libyaml has already freed and cleared the document.
    return fail(libyaml::parser_error_text(*parser));
  }
  return document;
}

}  // namespace

Result<AlertsYaml> read_tree(std::string_view text) {
  // Refused before the loader would scan it all, or hold all of a large
  // file in its tree.
  Result<void> shallow = libyaml::check_before_tree(text);
  if (!shallow) {
    return std::unexpected(std::move(shallow).error());
  }
  Result<libyaml::ParserPtr> parser = libyaml::make_parser(text);
  if (!parser) {
    return std::unexpected(std::move(parser).error());
  }
  Result<DocumentPtr> first = load_document(parser->get());
  if (!first) {
    return std::unexpected(std::move(first).error());
  }
  const yaml_node_t* root = yaml_document_get_root_node(first->get());
  if (root == nullptr) {
    return fail("the text holds no YAML document");
  }
  Result<DocumentPtr> second = load_document(parser->get());
  if (!second) {
    return std::unexpected(std::move(second).error());
  }
  if (yaml_document_get_root_node(second->get()) != nullptr) {
    return fail("the text holds more than one YAML document");
  }
  AlertsYaml alerts;
  Result<void> read = TreeReader(first->get()).read(root, alerts);
  if (!read) {
    return std::unexpected(std::move(read).error());
  }
  return alerts;
}

}  // namespace tarnvik::types
