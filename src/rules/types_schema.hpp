#pragma once

// Internal to the types module: the YAML keys of each record, written once
// for both readers and the writer.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

#include "rules/types.hpp"

namespace tarnvik::types::schema {

// One key of a record: its name, whether reading requires it, and how a
// `Visitor` (either reader, or the writer) gets at its value. A visitor has
// an `Outcome` type and a `visit` overload per kind of value; `Record` is
// const for the writer.
template <typename Visitor, typename Record>
struct Field {
  std::string_view name;
  bool required;
  typename Visitor::Outcome (*visit)(Visitor& visitor, Record& record);
};

// Visits the field `Member` of a record; `Visitor` and `Record` come from
// the function pointer it is stored in.
template <auto Member, typename Visitor, typename Record>
typename Visitor::Outcome visit_member(Visitor& visitor, Record& record) {
  return visitor.visit(record.*Member);
}

// The records, each with the name a type error gives it and its keys in
// declaration order: the order in which keys are written, and in which a
// missing one is looked for.
template <typename Record>
struct Schema;

template <>
struct Schema<AlertsYaml> {
  static constexpr std::string_view kName = "struct AlertsYaml";
  template <typename Visitor, typename R>
  static constexpr Field<Visitor, R> kFields[] = {
      {"groups", true, visit_member<&AlertsYaml::groups>},
  };
};

template <>
struct Schema<Alert> {
  static constexpr std::string_view kName = "struct Alert";
  template <typename Visitor, typename R>
  static constexpr Field<Visitor, R> kFields[] = {
      {"name",  true, visit_member<&Alert::name> },
      {"rules", true, visit_member<&Alert::rules>},
  };
};

template <>
struct Schema<Rule> {
  static constexpr std::string_view kName = "struct Rule";
  template <typename Visitor, typename R>
  static constexpr Field<Visitor, R> kFields[] = {
      {"alert",       true,  visit_member<&Rule::alert>      },
      {"expr",        true,  visit_member<&Rule::expr>       },
      {"for",         false, visit_member<&Rule::for_>       },
      {"labels",      false, visit_member<&Rule::labels>     },
      {"annotations", true,  visit_member<&Rule::annotations>},
  };
};

template <>
struct Schema<Label> {
  static constexpr std::string_view kName = "struct Label";
  template <typename Visitor, typename R>
  static constexpr Field<Visitor, R> kFields[] = {
      {"severity", true,  visit_member<&Label::severity>},
      {"type",     true,  visit_member<&Label::type>    },
      {"value",    false, visit_member<&Label::value>   },
  };
};

template <>
struct Schema<Annotation> {
  static constexpr std::string_view kName = "struct Annotation";
  template <typename Visitor, typename R>
  static constexpr Field<Visitor, R> kFields[] = {
      {"summary",     true, visit_member<&Annotation::summary>    },
      {"description", true, visit_member<&Annotation::description>},
  };
};

// A record of the model: something with a row of keys.
template <typename T>
concept Record = requires {
  Schema<std::remove_const_t<T>>::kName;
};

// The keys of `R` (a record, const for the writer) as `Visitor` sees them.
template <typename Visitor, typename R>
constexpr const auto& fields_of() {
  return Schema<std::remove_const_t<R>>::template kFields<Visitor, R>;
}

// The spellings of an enumeration, in member order.
template <typename E>
struct Spellings;

template <>
struct Spellings<Severity> {
  static constexpr std::string_view kName = "enum Severity";
  static constexpr std::array<std::string_view, 2> kWords = {"medium",
                                                             "critical"};
};

template <>
struct Spellings<WaitType> {
  static constexpr std::string_view kName = "enum WaitType";
  static constexpr std::array<std::string_view, 2> kWords = {"shortWait",
                                                             "longWait"};
};

template <typename E>
concept Enum = requires {
  Spellings<E>::kWords;
};

template <Enum E>
constexpr std::string_view spelling(E value) {
  return Spellings<E>::kWords[static_cast<std::size_t>(value)];
}

// The member spelled `text`, if any.
template <Enum E>
constexpr std::optional<E> parse_spelling(std::string_view text) {
  const auto& words = Spellings<E>::kWords;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (text == words[i]) {
      return static_cast<E>(i);
    }
  }
  return std::nullopt;
}

// The unquoted spellings of null: an optional field holding one is absent.
constexpr bool is_null_text(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" ||
         text == "NULL";
}

}  // namespace tarnvik::types::schema
