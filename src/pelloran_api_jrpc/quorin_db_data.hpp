#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The records the alert-definition service sends.
namespace tarnvik::pelloran_api_jrpc::quorin_db::data {

// One alert definition.
struct AlertGroups {
  std::int64_t alert_id = 0;
  std::string name;
  std::string title;
  std::string expr;  // Template holding "__FILTER__".
  std::string summary;
  std::string description;
  std::vector<std::string> realms;
  bool operator==(const AlertGroups&) const = default;
};

// One alert definition as views into the answer it was read from (or into
// the records it views), valid only while that answer's text and its
// AlertViews are. Read from an
// answer, its texts are well-formed UTF-8: the JSON reader checked them.
struct AlertGroupsView {
  std::int64_t alert_id = 0;
  std::string_view name;
  std::string_view title;
  std::string_view expr;
  std::string_view summary;
  std::string_view description;
  std::span<const std::string_view> realms;
};

// Texts kept for views, in blocks that never move; it can be moved, not
// copied.
class TextStore {
 public:
  // A view of a copy of `text`, valid while the store is.
  std::string_view keep(std::string_view text);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  std::size_t left_ = 0;
};

// Definitions as views, the realm names their `realms` point into, and the
// texts the answer held with escapes, unescaped: moved, never copied, so
// that the views stay valid.
struct AlertViews {
  std::vector<AlertGroupsView> records;
  std::vector<std::string_view> realm_names;
  TextStore unescaped;
};

// Views of `records`, valid while they are and unchanged.
AlertViews views_of(const std::vector<AlertGroups>& records);

// Owned copies of the viewed definitions, in order.
std::vector<AlertGroups> owned(std::span<const AlertGroupsView> records);

// Multi-line debug rendering of a list: brackets, one "AlertGroups {" block
// per record with its fields in order, four spaces per level; "[]" if empty.
std::string dump(const std::vector<AlertGroups>& records);

}  // namespace tarnvik::pelloran_api_jrpc::quorin_db::data
