/*
 * Renders records as indented text, one line per plain field, with text values passed through
 * debug() for quoting and the pieces appended to a single string.
 */
#include "pelloran_api_jrpc/quorin_db_data.hpp"

#include "util/json_quote.hpp"

namespace tarnvik::pelloran_api_jrpc::quorin_db::data {
namespace {

std::string debug(std::string_view text) {
  return json_quote::quoted(text, json_quote::Form::debug);
}

// `value` is appended as it stands, so text must already have gone through debug(); numbers and
// "[]" are passed bare.
void field_line(std::string& out, std::string_view name,
                std::string_view value) {
  out += "        ";
  out += name;
  out += ": ";
  out += value;
  out += ",\n";
}

}  // namespace

std::string dump(const std::vector<AlertGroups>& records) {
  if (records.empty()) {
    return "[]";
  }
  std::string out = "[\n";
  for (const AlertGroups& record : records) {
    out += "    AlertGroups {\n";
    field_line(out, "alert_id", std::to_string(record.alert_id));
    field_line(out, "name", debug(record.name));
    field_line(out, "title", debug(record.title));
    field_line(out, "expr", debug(record.expr));
    field_line(out, "summary", debug(record.summary));
    field_line(out, "description", debug(record.description));
    // An empty list stays on one line as `realms: [],`; otherwise each realm gets its own line,
    // one level deeper.
    if (record.realms.empty()) {
      field_line(out, "realms", "[]");
    } else {
      out += "        realms: [\n";
      for (const std::string& realm : record.realms) {
        out += "            " + debug(realm) + ",\n";
      }
      out += "        ],\n";
    }
    out += "    },\n";
  }
  // No newline follows the last bracket, as in the "[]" case.
  out += "]";
  return out;
}

}  // namespace tarnvik::pelloran_api_jrpc::quorin_db::data
