/*
 * Turns the result object of an alert call, {"Ok":...} or {"Err":"..."}, into typed records in a
 * single forward pass. Two entry points take the result as text and parse it here; two take a
 * value inside a document already being read. Both pairs meet in fast_object(), which hands the
 * "Ok" value to fast_alerts() or fast_changes(); these go through fast_records() to one reader per
 * record shape, object or array. The table kAlertGroupsFields drives both shapes. Every doubt ends
 * in std::nullopt, which is distinct from a Result holding the service's error.
 */
#include <simdjson.h>

#include <utility>

#include "pelloran_api_jrpc/json_skip.hpp"
#include "pelloran_api_jrpc/result_decode.hpp"

// On-Demand straight into the records. An answer this gives up on is never
// partly used.
namespace tarnvik::pelloran_api_jrpc::quorin_db_jrpc {
namespace {

namespace od = simdjson::ondemand;

// Bit i stands for row i of kAlertGroupsFields, the same layout that fast_from_object() builds in
// `seen`.
constexpr unsigned kRequired = required_fields();
// Both markers are negative, so neither can be mistaken for a row index.
constexpr int kUnknownField = -1;
constexpr int kBadKey = -2;

// The row of a member's name, kUnknownField or kBadKey.
int field_index(od::field& field) {
  // Plain names compare in place; only escaped ones need unescaping.
  od::raw_json_string raw = field.key();
  for (std::size_t index = 0; index < kFieldCount; ++index) {
    if (raw.unsafe_is_equal(kAlertGroupsFields[index].name)) {
      return static_cast<int>(index);
    }
  }
  // A plain name that is in no row also gets here and ends as kUnknownField; only a key that
  // cannot be unescaped is kBadKey.
  std::string_view key;
  if (field.unescaped_key().get(key) != simdjson::SUCCESS) {
    return kBadKey;
  }
  for (std::size_t index = 0; index < kFieldCount; ++index) {
    if (kAlertGroupsFields[index].name == key) {
      return static_cast<int>(index);
    }
  }
  return kUnknownField;
}

bool fast_string(od::value value, std::string_view& text) {
  return read_string(value, text) == simdjson::SUCCESS;
}

// Reused between records: the list texts point into the parser's buffer
// until they are copied into the record in one go.
using TextScratch = std::vector<std::string_view>;

// Reads one member's value into the record, by the type of its target.
struct FastReader {
  od::value value;
  AlertGroups& record;
  TextScratch& scratch;

  bool operator()(std::int64_t AlertGroups::*target) {
    // Strict: 1.5, "1" or a number beyond 64 signed bits fails, and with it the whole fast
    // reading.
    return value.get_int64().get(record.*target) == simdjson::SUCCESS;
  }

  bool operator()(std::string AlertGroups::*target) {
    std::string_view text;
    if (!fast_string(value, text)) {
      return false;
    }
    (record.*target).assign(text);
    return true;
  }

  bool operator()(std::vector<std::string> AlertGroups::*target) {
    od::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS) {
      return false;
    }
    // Drops the previous list's views but keeps the capacity, so later lists seldom allocate.
    scratch.clear();
    for (simdjson::simdjson_result<od::value> item : array) {
      od::value element;
      std::string_view text;
      if (item.get(element) || !fast_string(element, text)) {
        return false;
      }
      scratch.push_back(text);
    }
    // Appends without clearing, so the target must still be empty: records are freshly made, and
    // fast_from_object() refuses a repeated member.
    std::vector<std::string>& texts = record.*target;
    texts.reserve(scratch.size());
    for (std::string_view text : scratch) {
      texts.emplace_back(text);
    }
    return true;
  }
};

bool fast_field(std::size_t index, od::value value, AlertGroups& record,
                TextScratch& scratch) {
  return std::visit(FastReader{value, record, scratch},
                    kAlertGroupsFields[index].reader);
}

bool fast_from_object(od::object object, int depth, AlertGroups& record,
                      TextScratch& scratch) {
  unsigned seen = 0;
  for (simdjson::simdjson_result<od::field> member : object) {
    od::field field;
    if (std::move(member).get(field) != simdjson::SUCCESS) {
      return false;
    }
    int index = field_index(field);
    if (index == kBadKey) {
      return false;
    }
    // Unknown members are tolerated but still read through. With the 2 that fast_alerts() passes,
    // the record counts as depth 3 and this value as 4.
    if (index == kUnknownField) {
      if (skip_value(field.value(), depth + 1, kFastDepth) !=
          simdjson::SUCCESS) {
        return false;
      }
      continue;
    }
    // Row 3 gives 1 << 3 = 8. The table must not have more rows than `unsigned` has bits.
    unsigned bit = 1U << index;
    if ((seen & bit) != 0 || !fast_field(static_cast<std::size_t>(index),
                                         field.value(), record, scratch)) {
      return false;
    }
    seen |= bit;
  }
  // Members outside kRequired may be missing; their fields keep what a new AlertGroups holds.
  return (seen & kRequired) == kRequired;
}

bool fast_from_array(od::array array, AlertGroups& record,
                     TextScratch& scratch) {
  std::size_t index = 0;
  for (simdjson::simdjson_result<od::value> item : array) {
    od::value value;
    // The count is tested first, so a surplus element never indexes past the table.
    if (index == kFieldCount || item.get(value) ||
        !fast_field(index, value, record, scratch)) {
      return false;
    }
    ++index;
  }
  // Position alone picks the field here, so even the optional ones must be present.
  return index == kFieldCount;
}

// `depth` is the nesting of `value`, the answer object being 1.
bool fast_records(od::value value, int depth,
                  std::vector<AlertGroups>& records) {
  od::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) {
    return false;
  }
  TextScratch scratch;
  for (simdjson::simdjson_result<od::value> item : array) {
    od::value element;
    od::json_type type;
    if (item.get(element) || element.type().get(type)) {
      return false;
    }
    // Filled in place. The reference holds because `records` does not grow again until the next
    // element; on failure the half-read record stays behind for the caller to discard.
    AlertGroups& record = records.emplace_back();
    if (type == od::json_type::object) {
      od::object object;
      if (element.get_object().get(object) ||
          !fast_from_object(object, depth + 1, record, scratch)) {
        return false;
      }
    } else if (type == od::json_type::array) {
      od::array fields;
      if (element.get_array().get(fields) ||
          !fast_from_array(fields, record, scratch)) {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

bool fast_alerts(od::value value, std::vector<AlertGroups>& records) {
  return fast_records(value, 2, records);
}

bool fast_changes(od::value value, AlertChanges& changes) {
  od::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) {
    return false;
  }
  std::vector<AlertGroups>* const lists[] = {&changes.first, &changes.second};
  std::size_t index = 0;
  for (simdjson::simdjson_result<od::value> item : array) {
    od::value list;
    // Testing for 2 first keeps a third list from reaching beyond `lists`. The depth is 3 because
    // each list lies one level inside the pair.
    if (index == 2 || item.get(list) || !fast_records(list, 3, *lists[index])) {
      return false;
    }
    ++index;
  }
  return index == 2;
}

// The object {"Ok":...} or {"Err":"..."}, with exactly one member.
template <typename T, typename FastOk>
std::optional<Result<T>> fast_object(od::object root, FastOk fast_ok) {
  // Stays empty for {}, so an object without members is given up on too.
  std::optional<Result<T>> answer;
  for (simdjson::simdjson_result<od::field> member : root) {
    od::field field;
    if (answer || std::move(member).get(field)) {
      return std::nullopt;  // Also a second member.
    }
    od::raw_json_string key = field.key();
    if (key.unsafe_is_equal("Ok")) {
      T data;
      if (!fast_ok(field.value(), data)) {
        return std::nullopt;
      }
      answer.emplace(std::move(data));
    } else if (key.unsafe_is_equal("Err")) {
      std::string_view error;
      if (field.value().get_string().get(error) != simdjson::SUCCESS) {
        return std::nullopt;
      }
      // Copies the text, as `error` points into the parser's buffer.
      answer.emplace(std::unexpect, std::string(error));
    } else {
      return std::nullopt;
    }
  }
  return answer;
}

template <typename T, typename FastOk>
std::optional<Result<T>> fast_answer(std::string_view result_json,
                                     FastOk fast_ok) {
  // A padded copy, since the parser reads past the end of its input. It and the parser die on
  // return, so the answer must own all its strings.
  simdjson::padded_string text(result_json);
  od::parser parser;
  od::document document;
  od::object root;
  if (parser.iterate(text).get(document) || document.get_object().get(root)) {
    return std::nullopt;
  }
  std::optional<Result<T>> answer = fast_object<T>(root, fast_ok);
  // Nothing may follow the object.
  if (!answer ||
      document.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    return std::nullopt;
  }
  return answer;
}

template <typename T, typename FastOk>
std::optional<Result<T>> fast_value(od::value result, FastOk fast_ok) {
  // No check for trailing content: the value lies within a document whose remainder is still
  // unread, and that is for the caller to finish.
  od::object root;
  if (result.get_object().get(root) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  return fast_object<T>(root, fast_ok);
}

}  // namespace

std::optional<Result<std::vector<AlertGroups>>> fast_alerts_answer(
    std::string_view result_json) {
  return fast_answer<std::vector<AlertGroups>>(result_json, &fast_alerts);
}

std::optional<Result<AlertChanges>> fast_changes_answer(
    std::string_view result_json) {
  return fast_answer<AlertChanges>(result_json, &fast_changes);
}

// Reading moves the caller's document forward, so after std::nullopt another attempt needs a fresh
// parse.
std::optional<Result<std::vector<AlertGroups>>> fast_alerts_value(
    od::value result) {
  return fast_value<std::vector<AlertGroups>>(result, &fast_alerts);
}

std::optional<Result<AlertChanges>> fast_changes_value(od::value result) {
  return fast_value<AlertChanges>(result, &fast_changes);
}

}  // namespace tarnvik::pelloran_api_jrpc::quorin_db_jrpc
