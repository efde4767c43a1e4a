#pragma once

#include <cstdint>
#include <string>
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

// Multi-line debug rendering of a list: brackets, one "AlertGroups {" block
// per record with its fields in order, four spaces per level; "[]" if empty.
std::string dump(const std::vector<AlertGroups>& records);

}  // namespace tarnvik::pelloran_api_jrpc::quorin_db::data
