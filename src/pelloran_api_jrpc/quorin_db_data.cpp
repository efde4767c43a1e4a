/*
 * Converts alert records between owned strings and views, and renders them as text for debugging.
 * TextStore gives views a lasting place for texts by copying them into blocks whose addresses stay
 * fixed. views_of gathers the realm names of all records in one shared vector and gives each
 * record a span of it; owned goes the other way with full copies.
 */
#include "pelloran_api_jrpc/quorin_db_data.hpp"

#include <algorithm>

#include "util/json_quote.hpp"

namespace tarnvik::pelloran_api_jrpc::quorin_db::data {
namespace {

std::string debug(std::string_view text) {
  return json_quote::quoted(text, json_quote::Form::debug);
}

void field_line(std::string& out, std::string_view name,
                std::string_view value) {
  out += "        ";
  out += name;
  out += ": ";
  out += value;
  out += ",\n";
}

}  // namespace

std::string_view TextStore::keep(std::string_view text) {
  // Large blocks: most texts are short, and a block is one allocation.
  constexpr std::size_t kBlockSize = std::size_t{64} << 10;
  // The rest of the current block is given up when a text does not fit. An empty text always fits,
  // so on a new store it yields an empty view without a block.
  if (text.size() > left_) {
    // A text of 100,000 bytes gets a block of just that size, leaving `left_` at 0. When `blocks_`
    // grows, only the pointers move, so earlier views hold.
    std::size_t size = std::max(kBlockSize, text.size());
    free_ = blocks_.emplace_back(std::make_unique<char[]>(size)).get();
    left_ = size;
  }
  std::copy(text.begin(), text.end(), free_);
  std::string_view kept(free_, text.size());
  free_ += text.size();
  left_ -= text.size();
  return kept;
}

AlertViews views_of(const std::vector<AlertGroups>& records) {
  AlertViews views;
  std::size_t realm_count = 0;
  for (const AlertGroups& record : records) {
    realm_count += record.realms.size();
  }
  // Reserved in full: the spans point into it as it fills.
  views.realm_names.reserve(realm_count);
  views.records.reserve(records.size());
  for (const AlertGroups& record : records) {
    // Realm counts of 2, 0 and 3 give starts of 0, 2 and 2; the second record's span is empty.
    std::size_t first = views.realm_names.size();
    views.realm_names.insert(views.realm_names.end(), record.realms.begin(),
                             record.realms.end());
    views.records.push_back(AlertGroupsView{
        record.alert_id, record.name, record.title, record.expr, record.summary,
        record.description,
        std::span(views.realm_names).subspan(first, record.realms.size())});
  }
  return views;
}

std::vector<AlertGroups> owned(std::span<const AlertGroupsView> records) {
  std::vector<AlertGroups> out;
  out.reserve(records.size());
  for (const AlertGroupsView& view : records) {
    // Values are matched by position, so their order must follow the members of AlertGroups.
    out.push_back(AlertGroups{
        view.alert_id, std::string(view.name), std::string(view.title),
        std::string(view.expr), std::string(view.summary),
        std::string(view.description),
        std::vector<std::string>(view.realms.begin(), view.realms.end())});
  }
  return out;
}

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
    // An empty list stays on one line, as "realms: [],".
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
  out += "]";
  return out;
}

}  // namespace tarnvik::pelloran_api_jrpc::quorin_db::data
