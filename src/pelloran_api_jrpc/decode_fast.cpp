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

// The text members of a view, by their rows in the field table.
constexpr std::string_view AlertGroupsView::*kViewTexts[] = {
    &AlertGroupsView::name, &AlertGroupsView::title, &AlertGroupsView::expr,
    &AlertGroupsView::summary, &AlertGroupsView::description};
constexpr std::size_t kIdRow = 0;
constexpr std::size_t kRealmsRow = 6;
static_assert(kAlertGroupsFields[kIdRow].name == "alert_id");
static_assert(kAlertGroupsFields[1].name == "name");
static_assert(kAlertGroupsFields[2].name == "title");
static_assert(kAlertGroupsFields[3].name == "expr");
static_assert(kAlertGroupsFields[4].name == "summary");
static_assert(kAlertGroupsFields[5].name == "description");
static_assert(kAlertGroupsFields[kRealmsRow].name == "realms");
static_assert(kFieldCount == kRealmsRow + 1);

// The list being read. A record's realm names go to the end of `names`;
// where they start is kept aside until the list is whole, as `names` may
// move while it grows.
struct ViewList {
  AlertViews& views;
  std::vector<std::size_t> first_realm;
};

// A text as a view into the answer where it holds no escape; else
// unescaped into the list's own store, so that no view points into the
// parser, which can go once the answer is read.
bool fast_text(od::value value, ViewList& list, std::string_view& text) {
  bool unescaped = false;
  if (read_string(value, text, unescaped) != simdjson::SUCCESS) {
    return false;
  }
  if (unescaped) {
    text = list.views.unescaped.keep(text);
  }
  return true;
}

bool fast_realms(od::value value, ViewList& list) {
  od::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) {
    return false;
  }
  std::vector<std::string_view>& names = list.views.realm_names;
  for (simdjson::simdjson_result<od::value> item : array) {
    od::value element;
    std::string_view text;
    if (item.get(element) || !fast_text(element, list, text)) {
      return false;
    }
    names.push_back(text);
  }
  return true;
}

bool fast_field(std::size_t index, od::value value, ViewList& list) {
  AlertGroupsView& record = list.views.records.back();
  if (index == kIdRow) {
    return value.get_int64().get(record.alert_id) == simdjson::SUCCESS;
  }
  if (index == kRealmsRow) {
    return fast_realms(value, list);
  }
  return fast_text(value, list, record.*kViewTexts[index - 1]);
}

bool fast_from_object(od::object object, int depth, ViewList& list) {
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
      if (skip_value(field.value(), depth + 1, kFastDepth) !=
          simdjson::SUCCESS) {
        return false;
      }
      continue;
    }
    unsigned bit = 1U << index;
    if ((seen & bit) != 0 ||
        !fast_field(static_cast<std::size_t>(index), field.value(), list)) {
      return false;
    }
    seen |= bit;
  }
  return (seen & kRequired) == kRequired;
}

bool fast_from_array(od::array array, ViewList& list) {
  std::size_t index = 0;
  for (simdjson::simdjson_result<od::value> item : array) {
    od::value value;
    if (index == kFieldCount || item.get(value) ||
        !fast_field(index, value, list)) {
      return false;
    }
    ++index;
  }
  return index == kFieldCount;
}

// `depth` is the nesting of `value`, the answer object being 1.
bool fast_records(od::value value, int depth, AlertViews& views) {
  od::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) {
    return false;
  }
  ViewList list{views, {}};
  for (simdjson::simdjson_result<od::value> item : array) {
    od::value element;
    od::json_type type;
    if (item.get(element) || element.type().get(type)) {
      return false;
    }
    views.records.emplace_back();
    list.first_realm.push_back(views.realm_names.size());
    if (type == od::json_type::object) {
      od::object object;
      if (element.get_object().get(object) ||
          !fast_from_object(object, depth + 1, list)) {
        return false;
      }
    } else if (type == od::json_type::array) {
      od::array fields;
      if (element.get_array().get(fields) || !fast_from_array(fields, list)) {
        return false;
      }
    } else {
      return false;
    }
  }
  list.first_realm.push_back(views.realm_names.size());
  std::span<const std::string_view> names(views.realm_names);
  for (std::size_t i = 0; i < views.records.size(); ++i) {
    views.records[i].realms = names.subspan(
        list.first_realm[i], list.first_realm[i + 1] - list.first_realm[i]);
  }
  return true;
}

bool fast_alerts(od::value value, AlertViews& views) {
  return fast_records(value, 2, views);
}

bool fast_changes(od::value value, ChangeViews& changes) {
  od::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) {
    return false;
  }
  AlertViews* const lists[] = {&changes.first, &changes.second};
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

// The answer as owned records, read from its own copy of `result_json`:
// the views live only as long as the parser.
template <typename T, typename Views, typename FastOk, typename Own>
std::optional<Result<T>> fast_answer(std::string_view result_json,
                                     FastOk fast_ok, Own own) {
  simdjson::padded_string text(result_json);
  od::parser parser;
  od::document document;
  od::object root;
  if (parser.iterate(text).get(document) || document.get_object().get(root)) {
    return std::nullopt;
  }
  std::optional<Result<Views>> answer = fast_object<Views>(root, fast_ok);
  // Nothing may follow the object.
  if (!answer ||
      document.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    return std::nullopt;
  }
  if (!*answer) {
    return Result<T>(std::unexpect, std::move(*answer).error());
  }
  return Result<T>(own(**answer));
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

AlertChanges owned_changes(const ChangeViews& views) {
  return {owned(views.first.records), owned(views.second.records)};
}

std::vector<AlertGroups> owned_alerts(const AlertViews& views) {
  return owned(views.records);
}

}  // namespace

std::optional<Result<std::vector<AlertGroups>>> fast_alerts_answer(
    std::string_view result_json) {
  return fast_answer<std::vector<AlertGroups>, AlertViews>(
      result_json, &fast_alerts, &owned_alerts);
}

std::optional<Result<AlertChanges>> fast_changes_answer(
    std::string_view result_json) {
  return fast_answer<AlertChanges, ChangeViews>(result_json, &fast_changes,
                                                &owned_changes);
}

std::optional<Result<AlertViews>> fast_alerts_value(od::value result) {
  return fast_value<AlertViews>(result, &fast_alerts);
}

std::optional<Result<ChangeViews>> fast_changes_value(od::value result) {
  return fast_value<ChangeViews>(result, &fast_changes);
}

}  // namespace tarnvik::pelloran_api_jrpc::quorin_db_jrpc
