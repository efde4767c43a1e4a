#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pelloran_api_jrpc/quorin_db_data.hpp"
#include "pelloran_api_jrpc/quorin_db_jrpc.hpp"

// Realistic, reproducible data for the benchmarks: alert definitions as the
// service sends them, the rule file the tool makes of them, and changes.
namespace tarnvik::bench {

using pelloran_api_jrpc::quorin_db::data::AlertGroups;
using pelloran_api_jrpc::quorin_db_jrpc::AlertChanges;

// `count` definitions: names, MetricsQL templates of 80 to 200 characters
// holding "__FILTER__" and other quoted matchers, summaries and descriptions
// of 40 to 300 characters (some with UTF-8, some with line feeds), 1 to 30
// realms each from a pool of a few hundred. The same seed gives the same
// data.
std::vector<AlertGroups> make_definitions(std::size_t count,
                                          std::uint64_t seed = 1);

// Changes touching `changed` of `current`: in turn a new alert, an alert
// gaining a realm, one losing a realm, one losing all of its realms.
AlertChanges make_changes(const std::vector<AlertGroups>& current,
                          std::size_t changed, std::uint64_t seed = 2);

// The "result" member of an answer: {"Ok":[...]} and {"Ok":[[...],[...]]}.
std::string alerts_result_json(const std::vector<AlertGroups>& records);
std::string changes_result_json(const AlertChanges& changes);

// The rule file the tool writes for `records` (header with `stamp`).
std::string rule_file_text(const std::vector<AlertGroups>& records,
                           const std::string& stamp);

}  // namespace tarnvik::bench
