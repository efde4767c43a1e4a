/*
 * Decodes a JSON result by walking simdjson's DOM, so that a failure can say what was found, what
 * was expected and where. diagnose_answer parses the text and picks the `Ok` or `Err` member; an
 * `Ok` value goes down through the list, record and field decoders, which lengthen the path in
 * `where` as they descend. The first fault ends the walk and is handed up unchanged. DOM values
 * point into the parser that diagnose_answer holds, so the records copy their texts before it goes
 * away.
 */
#include <simdjson.h>

#include <utility>

#include "pelloran_api_jrpc/result_decode.hpp"

namespace tarnvik::pelloran_api_jrpc::quorin_db_jrpc {
namespace {

namespace dom = simdjson::dom;

// A decoding fault, with where in the result it happened ("Ok[1][4]").
std::unexpected<tarnvik::Error> decode_failure(std::string_view where,
                                               std::string_view what) {
  std::string message = "Failed to decode result";
  // Empty for faults found before a member is chosen, which gives "Failed to decode result:
  // invalid JSON (...)" with no " at ".
  if (!where.empty()) {
    message += " at ";
    message += where;
  }
  message += ": ";
  message += what;
  return json_rpc_failure(std::move(message));
}

std::string_view type_name(dom::element value) {
  switch (value.type()) {
    case dom::element_type::ARRAY:
      return "array";
    case dom::element_type::OBJECT:
      return "object";
    // simdjson gives integers above the signed range a type of their own; both are plain integers
    // to the reader of a message.
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
      return "integer";
    case dom::element_type::DOUBLE:
      return "floating-point number";
    case dom::element_type::STRING:
      return "string";
    case dom::element_type::BOOL:
      return "boolean";
    case dom::element_type::NULL_VALUE:
      return "null";
  }
  return "unknown";
}

// Names the type found, not the value: a null name in the first record reads "Failed to decode
// result at Ok[0].name: invalid type: null, expected a string".
std::unexpected<tarnvik::Error> type_failure(std::string_view where,
                                             dom::element value,
                                             std::string_view expected) {
  return decode_failure(
      where, "invalid type: " + std::string(type_name(value)) + ", expected " +
                 std::string(expected));
}

// Reads one member's value into the record, by the type of its target.
struct StrictReader {
  dom::element value;
  std::string where;  // The member's place: "Ok[0].name".
  AlertGroups& record;

  Result<void> operator()(std::int64_t AlertGroups::*target) const {
    // A floating-point form ("1.0", "1e3") or a value beyond the signed
    // range (2^63) is no 64-bit integer.
    if (value.get_int64().get(record.*target) != simdjson::SUCCESS) {
      // For 9223372036854775808 (2^63) the message says "invalid type: integer, expected a signed
      // 64-bit integer": the type fits, the range does not.
      return type_failure(where, value, "a signed 64-bit integer");
    }
    return {};
  }

  Result<void> operator()(std::string AlertGroups::*target) const {
    // A view into the parser's buffer, hence the copy into the record below, which outlives the
    // parser.
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS) {
      return type_failure(where, value, "a string");
    }
    (record.*target).assign(text);
    return {};
  }

  Result<void> operator()(std::vector<std::string> AlertGroups::*target) const {
    dom::array items;
    if (value.get_array().get(items) != simdjson::SUCCESS) {
      return type_failure(where, value, "an array of strings");
    }
    std::vector<std::string>& texts = record.*target;
    // Only a hint: simdjson's count stops at 0xFFFFFF, and a longer list just makes the vector
    // grow.
    texts.reserve(items.size());
    for (dom::element item : items) {
      std::string_view text;
      if (item.get_string().get(text) != simdjson::SUCCESS) {
        // Names the type of the offending item but the place of the whole list: ["a", 5] gives
        // "invalid type: integer, expected an array of strings", without the index 1.
        return type_failure(where, item, "an array of strings");
      }
      texts.emplace_back(text);
    }
    return {};
  }
};

// `index` must be below kFieldCount. The row's `reader` holds a pointer to a member of
// AlertGroups, and std::visit picks the StrictReader overload by that pointer's type, so a new
// kind of field needs a new overload.
Result<void> read_field(std::size_t index, dom::element value,
                        std::string_view where, AlertGroups& record) {
  const FieldRow& row = kAlertGroupsFields[index];
  return std::visit(
      StrictReader{value, std::string(where) + "." + std::string(row.name),
                   record},
      row.reader);
}

Result<AlertGroups> decode_from_object(dom::object object,
                                       std::string_view where) {
  AlertGroups record;
  // Bit n stands for row n of the table: after rows 0 and 2 it is 0b101. This holds while
  // kFieldCount is no more than the bits of an unsigned, usually 32.
  unsigned seen = 0;
  for (dom::key_value_pair member : object) {
    std::size_t index = 0;
    while (index < kFieldCount &&
           kAlertGroupsFields[index].name != member.key) {
      ++index;
    }
    if (index == kFieldCount) {
      continue;  // Unknown members are skipped, whatever they hold.
    }
    // Checked before the value is read: a second list of strings would be appended to the first,
    // and a second text would replace it.
    if ((seen & (1U << index)) != 0) {
      return decode_failure(
          where, "duplicate field `" + std::string(member.key) + "`");
    }
    seen |= 1U << index;
    Result<void> read = read_field(index, member.value, where, record);
    if (!read) {
      return std::unexpected(std::move(read).error());
    }
  }
  // Runs after the whole object, as members may come in any order. With several missing, the first
  // in table order is reported; an absent field that is not required keeps its default from
  // AlertGroups.
  for (std::size_t index = 0; index < kFieldCount; ++index) {
    if (kAlertGroupsFields[index].required && (seen & (1U << index)) == 0) {
      return decode_failure(
          where, "missing field `" +
                     std::string(kAlertGroupsFields[index].name) + "`");
    }
  }
  return record;
}

// The positional form: value n belongs to row n of the table. With no names to tell the fields
// apart, even one that the object form may omit must be present here.
Result<AlertGroups> decode_from_array(dom::array array,
                                      std::string_view where) {
  if (array.size() != kFieldCount) {
    return decode_failure(where, "invalid length " +
                                     std::to_string(array.size()) +
                                     ", expected struct AlertGroups with " +
                                     std::to_string(kFieldCount) + " elements");
  }
  AlertGroups record;
  // Stays below kFieldCount, as the length was checked above.
  std::size_t index = 0;
  for (dom::element value : array) {
    Result<void> read = read_field(index, value, where, record);
    if (!read) {
      return std::unexpected(std::move(read).error());
    }
    ++index;
  }
  return record;
}

Result<AlertGroups> decode_record(dom::element value, std::string_view where) {
  dom::object object;
  if (value.get_object().get(object) == simdjson::SUCCESS) {
    return decode_from_object(object, where);
  }
  dom::array array;
  if (value.get_array().get(array) == simdjson::SUCCESS) {
    return decode_from_array(array, where);
  }
  return type_failure(where, value, "struct AlertGroups");
}

Result<std::vector<AlertGroups>> decode_records(dom::element value,
                                                std::string_view where) {
  dom::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) {
    return type_failure(where, value, "a list of AlertGroups");
  }
  std::vector<AlertGroups> records;
  records.reserve(array.size());
  for (dom::element item : array) {
    // The count of records so far is this item's index, since each decoded item adds exactly one:
    // after two, the next is "Ok[2]".
    std::string item_where =
        std::string(where) + "[" + std::to_string(records.size()) + "]";
    Result<AlertGroups> record = decode_record(item, item_where);
    if (!record) {
      return std::unexpected(std::move(record).error());
    }
    records.push_back(std::move(*record));
  }
  return records;
}

Result<std::vector<AlertGroups>> decode_alerts(dom::element value) {
  return decode_records(value, "Ok");
}

// The two lists are told apart by position only: additions first, then removals.
Result<AlertChanges> decode_changes(dom::element value) {
  dom::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) {
    return type_failure("Ok", value, "two lists of AlertGroups");
  }
  if (array.size() != 2) {
    return decode_failure("Ok", "invalid length " +
                                    std::to_string(array.size()) +
                                    ", expected two lists of AlertGroups");
  }
  // value_unsafe skips the error check, which the length test above makes needless for positions 0
  // and 1. If both lists are faulty, the one in the additions is reported.
  Result<std::vector<AlertGroups>> additions =
      decode_records(array.at(0).value_unsafe(), "Ok[0]");
  if (!additions) {
    return std::unexpected(std::move(additions).error());
  }
  Result<std::vector<AlertGroups>> removals =
      decode_records(array.at(1).value_unsafe(), "Ok[1]");
  if (!removals) {
    return std::unexpected(std::move(removals).error());
  }
  return AlertChanges(std::move(*additions), std::move(*removals));
}

// {"Ok": <data>} or {"Err": "<text>"}, and nothing else.
template <typename T, typename DecodeOk>
Result<T> diagnose_answer(std::string_view result_json, DecodeOk decode_ok) {
  // Must live until decode_ok has returned: `root` and all elements taken from it refer to its
  // memory.
  dom::parser parser;
  dom::element root;
  if (simdjson::error_code error =
          parser.parse(result_json.data(), result_json.size()).get(root)) {
    return decode_failure("", std::string("invalid JSON (") +
                                  simdjson::error_message(error) + ")");
  }
  constexpr std::string_view kShape =
      "expected an object with the one member `Ok` or `Err`";
  dom::object object;
  // The order matters: `object` is set only if the first test passes. {} and {"Ok": [], "x": 1}
  // both fail on the count.
  if (root.get_object().get(object) != simdjson::SUCCESS ||
      object.size() != 1) {
    return decode_failure("", kShape);
  }
  // Exactly one member is there, so begin() can be dereferenced.
  dom::key_value_pair member = *object.begin();
  if (member.key == "Ok") {
    return decode_ok(member.value);
  }
  if (member.key == "Err") {
    std::string_view text;
    if (member.value.get_string().get(text) != simdjson::SUCCESS) {
      return type_failure("Err", member.value, "a string");
    }
    // The service's own refusal: its text is the whole message.
    return fail(std::string(text));
  }
  return decode_failure("", "unknown variant `" + std::string(member.key) +
                                "`, expected `Ok` or `Err`");
}

}  // namespace

// The result type is spelled out because it cannot be deduced from the arguments.
Result<std::vector<AlertGroups>> strict_alerts_answer(
    std::string_view result_json) {
  return diagnose_answer<std::vector<AlertGroups>>(result_json, &decode_alerts);
}

Result<AlertChanges> strict_changes_answer(std::string_view result_json) {
  return diagnose_answer<AlertChanges>(result_json, &decode_changes);
}

}  // namespace tarnvik::pelloran_api_jrpc::quorin_db_jrpc
