#include "pelloran_api_jrpc/quorin_db_jrpc.hpp"

#include <simdjson.h>

#include <array>
#include <optional>

#include "json_quote.hpp"

namespace tarnvik::pelloran_api_jrpc::quorin_db_jrpc {
namespace {

namespace dom = simdjson::dom;

// Field names in declaration order, which is also the array form's order.
constexpr std::array<std::string_view, 7> kFields = {
    "alert_id", "name", "title", "expr", "summary", "description", "realms"};
constexpr unsigned kAllFields = (1U << kFields.size()) - 1;

// A decoding fault, with where in the result it happened ("Ok[1][4]").
std::unexpected<Error> decode_failure(std::string_view where,
                                      std::string_view what) {
  std::string message = "Failed to decode result";
  if (!where.empty()) {
    message += " at ";
    message += where;
  }
  message += ": ";
  message += what;
  return std::unexpected(
      Error(Error::Kind::JsonRpc, tarnvik::Error(std::move(message))));
}

std::string_view type_name(dom::element value) {
  switch (value.type()) {
    case dom::element_type::ARRAY:
      return "array";
    case dom::element_type::OBJECT:
      return "object";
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

std::unexpected<Error> type_failure(std::string_view where, dom::element value,
                                    std::string_view expected) {
  return decode_failure(
      where, "invalid type: " + std::string(type_name(value)) + ", expected " +
                 std::string(expected));
}

std::string field_where(std::string_view where, std::size_t field) {
  return std::string(where) + "." + std::string(kFields[field]);
}

CallResult<void> read_field(std::size_t field, dom::element value,
                            std::string_view where, AlertGroups& record) {
  if (field == 0) {
    // A floating-point form ("1.0", "1e3") or a value beyond the signed
    // range (2^63) is no 64-bit integer.
    if (value.get_int64().get(record.alert_id) != simdjson::SUCCESS) {
      return type_failure(field_where(where, field), value,
                          "a signed 64-bit integer");
    }
    return {};
  }
  if (field == 6) {
    dom::array realms;
    if (value.get_array().get(realms) != simdjson::SUCCESS) {
      return type_failure(field_where(where, field), value,
                          "an array of strings");
    }
    record.realms.reserve(realms.size());
    for (dom::element realm : realms) {
      std::string_view text;
      if (realm.get_string().get(text) != simdjson::SUCCESS) {
        return type_failure(field_where(where, field), realm,
                            "an array of strings");
      }
      record.realms.emplace_back(text);
    }
    return {};
  }
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) {
    return type_failure(field_where(where, field), value, "a string");
  }
  std::string* const targets[] = {nullptr,         &record.name,
                                  &record.title,   &record.expr,
                                  &record.summary, &record.description};
  targets[field]->assign(text);
  return {};
}

CallResult<AlertGroups> decode_from_object(dom::object object,
                                           std::string_view where) {
  AlertGroups record;
  unsigned seen = 0;
  for (dom::key_value_pair member : object) {
    std::size_t index = 0;
    while (index < kFields.size() && kFields[index] != member.key) {
      ++index;
    }
    if (index == kFields.size()) {
      continue;  // Unknown members are skipped, whatever they hold.
    }
    if ((seen & (1U << index)) != 0) {
      return decode_failure(
          where, "duplicate field `" + std::string(kFields[index]) + "`");
    }
    seen |= 1U << index;
    CallResult<void> read = read_field(index, member.value, where, record);
    if (!read) {
      return std::unexpected(std::move(read).error());
    }
  }
  if (seen != kAllFields) {
    std::size_t missing = 0;
    while ((seen & (1U << missing)) != 0) {
      ++missing;
    }
    return decode_failure(
        where, "missing field `" + std::string(kFields[missing]) + "`");
  }
  return record;
}

CallResult<AlertGroups> decode_from_array(dom::array array,
                                          std::string_view where) {
  if (array.size() != kFields.size()) {
    return decode_failure(where, "invalid length " +
                                     std::to_string(array.size()) +
                                     ", expected struct AlertGroups with 7 "
                                     "elements");
  }
  AlertGroups record;
  std::size_t index = 0;
  for (dom::element value : array) {
    CallResult<void> read = read_field(index, value, where, record);
    if (!read) {
      return std::unexpected(std::move(read).error());
    }
    ++index;
  }
  return record;
}

CallResult<AlertGroups> decode_record(dom::element value,
                                      std::string_view where) {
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

CallResult<std::vector<AlertGroups>> decode_records(dom::element value,
                                                    std::string_view where) {
  dom::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) {
    return type_failure(where, value, "a list of AlertGroups");
  }
  std::vector<AlertGroups> records;
  records.reserve(array.size());
  for (dom::element item : array) {
    std::string item_where =
        std::string(where) + "[" + std::to_string(records.size()) + "]";
    CallResult<AlertGroups> record = decode_record(item, item_where);
    if (!record) {
      return std::unexpected(std::move(record).error());
    }
    records.push_back(std::move(*record));
  }
  return records;
}

CallResult<AlertChanges> decode_changes(dom::element value) {
  dom::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) {
    return type_failure("Ok", value, "two lists of AlertGroups");
  }
  if (array.size() != 2) {
    return decode_failure("Ok", "invalid length " +
                                    std::to_string(array.size()) +
                                    ", expected two lists of AlertGroups");
  }
  CallResult<std::vector<AlertGroups>> additions =
      decode_records(array.at(0).value_unsafe(), "Ok[0]");
  if (!additions) {
    return std::unexpected(std::move(additions).error());
  }
  CallResult<std::vector<AlertGroups>> removals =
      decode_records(array.at(1).value_unsafe(), "Ok[1]");
  if (!removals) {
    return std::unexpected(std::move(removals).error());
  }
  return AlertChanges(std::move(*additions), std::move(*removals));
}

// {"Ok": <data>} or {"Err": "<text>"}, and nothing else: the strict walk
// over the whole tree, which says where and why an answer fails.
template <typename T, typename DecodeOk>
CallResult<ServiceAnswer<T>> diagnose_answer(std::string_view result_json,
                                             DecodeOk decode_ok) {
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
  if (root.get_object().get(object) != simdjson::SUCCESS ||
      object.size() != 1) {
    return decode_failure("", kShape);
  }
  dom::key_value_pair member = *object.begin();
  if (member.key == "Ok") {
    CallResult<T> data = decode_ok(member.value);
    if (!data) {
      return std::unexpected(std::move(data).error());
    }
    return ServiceAnswer<T>(std::move(*data));
  }
  if (member.key == "Err") {
    std::string_view text;
    if (member.value.get_string().get(text) != simdjson::SUCCESS) {
      return type_failure("Err", member.value, "a string");
    }
    return ServiceAnswer<T>(std::unexpected(std::string(text)));
  }
  return decode_failure("", "unknown variant `" + std::string(member.key) +
                                "`, expected `Ok` or `Err`");
}

// The fast path: On-Demand straight into the records. It accepts only what
// the strict walk accepts and gives up (false) on anything else, so that the
// walk can say what is wrong; an answer it gives up on is never partly used.
namespace od = simdjson::ondemand;

// Nesting the fast path follows inside skipped members; deeper ones go to
// the strict walk.
constexpr int kFastDepth = 64;

// Whether `value` is well-formed JSON, read in full.
bool skip_value(od::value value, int depth) {
  od::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) {
    return false;
  }
  switch (type) {
    case od::json_type::array: {
      od::array array;
      if (depth >= kFastDepth || value.get_array().get(array)) {
        return false;
      }
      for (simdjson::simdjson_result<od::value> item : array) {
        od::value element;
        if (item.get(element) || !skip_value(element, depth + 1)) {
          return false;
        }
      }
      return true;
    }
    case od::json_type::object: {
      od::object object;
      if (depth >= kFastDepth || value.get_object().get(object)) {
        return false;
      }
      for (simdjson::simdjson_result<od::field> member : object) {
        od::field field;
        std::string_view key;
        if (std::move(member).get(field) || field.unescaped_key().get(key) ||
            !skip_value(field.value(), depth + 1)) {
          return false;
        }
      }
      return true;
    }
    case od::json_type::number: {
      od::number number;
      return value.get_number().get(number) == simdjson::SUCCESS;
    }
    case od::json_type::string: {
      std::string_view text;
      return value.get_string().get(text) == simdjson::SUCCESS;
    }
    case od::json_type::boolean: {
      bool flag = false;
      return value.get_bool().get(flag) == simdjson::SUCCESS;
    }
    case od::json_type::null: {
      bool null = false;
      return value.is_null().get(null) == simdjson::SUCCESS && null;
    }
  }
  return false;
}

constexpr int kUnknownField = -1;
constexpr int kBadKey = -2;

// The index in kFields of a member's name, kUnknownField or kBadKey.
int field_index(od::field& field) {
  // Plain names compare in place; only escaped ones need unescaping.
  od::raw_json_string raw = field.key();
  for (std::size_t index = 0; index < kFields.size(); ++index) {
    if (raw.unsafe_is_equal(kFields[index])) {
      return static_cast<int>(index);
    }
  }
  std::string_view key;
  if (field.unescaped_key().get(key) != simdjson::SUCCESS) {
    return kBadKey;
  }
  for (std::size_t index = 0; index < kFields.size(); ++index) {
    if (kFields[index] == key) {
      return static_cast<int>(index);
    }
  }
  return kUnknownField;
}

// A string value. Most have no escapes: they are taken straight from the
// text, which spares the copy into the parser's buffer.
bool fast_string(od::value value, std::string_view& text) {
  std::string_view token = value.raw_json_token();
  // The token runs to the next structural character, so only white space
  // follows the closing quote.
  std::size_t close = token.find_last_of('"');
  if (token.starts_with('"') && close != 0 && close != std::string_view::npos) {
    std::string_view body = token.substr(1, close - 1);
    if (body.find('\\') == std::string_view::npos) {
      od::raw_json_string raw;
      if (value.get_raw_json_string().get(raw) != simdjson::SUCCESS) {
        return false;
      }
      text = body;
      return true;
    }
  }
  return value.get_string().get(text) == simdjson::SUCCESS;
}

// Reused between records: the realm texts point into the parser's buffer
// until they are copied into the record in one go.
using RealmScratch = std::vector<std::string_view>;

bool fast_field(std::size_t field, od::value value, AlertGroups& record,
                RealmScratch& realms) {
  if (field == 0) {
    return value.get_int64().get(record.alert_id) == simdjson::SUCCESS;
  }
  if (field == 6) {
    od::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS) {
      return false;
    }
    realms.clear();
    for (simdjson::simdjson_result<od::value> item : array) {
      od::value realm;
      std::string_view text;
      if (item.get(realm) || !fast_string(realm, text)) {
        return false;
      }
      realms.push_back(text);
    }
    record.realms.reserve(realms.size());
    for (std::string_view text : realms) {
      record.realms.emplace_back(text);
    }
    return true;
  }
  std::string_view text;
  if (!fast_string(value, text)) {
    return false;
  }
  std::string* const targets[] = {nullptr,         &record.name,
                                  &record.title,   &record.expr,
                                  &record.summary, &record.description};
  targets[field]->assign(text);
  return true;
}

bool fast_from_object(od::object object, int depth, AlertGroups& record,
                      RealmScratch& realms) {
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
    if (index == kUnknownField) {
      if (!skip_value(field.value(), depth + 1)) {
        return false;
      }
      continue;
    }
    unsigned bit = 1U << index;
    if ((seen & bit) != 0 || !fast_field(static_cast<std::size_t>(index),
                                         field.value(), record, realms)) {
      return false;
    }
    seen |= bit;
  }
  return seen == kAllFields;
}

bool fast_from_array(od::array array, AlertGroups& record,
                     RealmScratch& realms) {
  std::size_t index = 0;
  for (simdjson::simdjson_result<od::value> item : array) {
    od::value value;
    if (index == kFields.size() || item.get(value) ||
        !fast_field(index, value, record, realms)) {
      return false;
    }
    ++index;
  }
  return index == kFields.size();
}

// `depth` is the nesting of `value`, the answer object being 1.
bool fast_records(od::value value, int depth,
                  std::vector<AlertGroups>& records) {
  od::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) {
    return false;
  }
  RealmScratch realms;
  for (simdjson::simdjson_result<od::value> item : array) {
    od::value element;
    od::json_type type;
    if (item.get(element) || element.type().get(type)) {
      return false;
    }
    AlertGroups& record = records.emplace_back();
    if (type == od::json_type::object) {
      od::object object;
      if (element.get_object().get(object) ||
          !fast_from_object(object, depth + 1, record, realms)) {
        return false;
      }
    } else if (type == od::json_type::array) {
      od::array fields;
      if (element.get_array().get(fields) ||
          !fast_from_array(fields, record, realms)) {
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
    if (index == 2 || item.get(list) || !fast_records(list, 3, *lists[index])) {
      return false;
    }
    ++index;
  }
  return index == 2;
}

// The answer, or nothing when the fast path gives up.
template <typename T, typename FastOk>
std::optional<ServiceAnswer<T>> fast_answer(std::string_view result_json,
                                            FastOk fast_ok) {
  simdjson::padded_string text(result_json);
  od::parser parser;
  od::document document;
  od::object root;
  if (parser.iterate(text).get(document) || document.get_object().get(root)) {
    return std::nullopt;
  }
  std::optional<ServiceAnswer<T>> answer;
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
      answer.emplace(std::unexpect, error);
    } else {
      return std::nullopt;
    }
  }
  // Nothing may follow the object.
  if (!answer ||
      document.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    return std::nullopt;
  }
  return answer;
}

template <typename T, typename FastOk, typename DecodeOk>
CallResult<ServiceAnswer<T>> decode_answer(std::string_view result_json,
                                           FastOk fast_ok, DecodeOk decode_ok) {
  std::optional<ServiceAnswer<T>> answer = fast_answer<T>(result_json, fast_ok);
  if (answer) {
    return std::move(*answer);
  }
  return diagnose_answer<T>(result_json, decode_ok);
}

// "[<token>,<second>]", compact. Appended piece by piece: g++ 12 at -O3
// misreads `"[" + text` as an overlapping copy (-Wrestrict).
std::string params_json(const PelloranApiRpcClient& client,
                        std::string_view second) {
  std::string params = "[";
  params += json_quote::quoted(client.token(), json_quote::Form::json);
  params += ',';
  params += second;
  params += ']';
  return params;
}

}  // namespace

CallResult<ServiceAnswer<std::vector<AlertGroups>>> get_alerts_and_groups(
    const PelloranApiRpcClient& client) {
  std::string params = params_json(client, "null");
  CallResult<std::string> result = client.call("get_alerts_and_groups", params);
  if (!result) {
    return std::unexpected(std::move(result).error());
  }
  return decode_alerts_result(*result);
}

CallResult<ServiceAnswer<AlertChanges>> get_updated_alerts_and_groups(
    const PelloranApiRpcClient& client, const types::Stamp& update_at) {
  std::string params = params_json(
      client, json_quote::quoted(types::format_stamp(update_at, 'T'),
                                 json_quote::Form::json));
  CallResult<std::string> result =
      client.call("get_updated_alerts_and_groups", params);
  if (!result) {
    return std::unexpected(std::move(result).error());
  }
  return decode_changes_result(*result);
}

CallResult<ServiceAnswer<std::vector<AlertGroups>>> decode_alerts_result(
    std::string_view result_json) {
  return decode_answer<std::vector<AlertGroups>>(
      result_json, &fast_alerts,
      [](dom::element value) { return decode_records(value, "Ok"); });
}

CallResult<ServiceAnswer<AlertChanges>> decode_changes_result(
    std::string_view result_json) {
  return decode_answer<AlertChanges>(result_json, &fast_changes,
                                     &decode_changes);
}

}  // namespace tarnvik::pelloran_api_jrpc::quorin_db_jrpc
