#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pelloran_api_jrpc/client.hpp"
#include "pelloran_api_jrpc/quorin_db_jrpc.hpp"

// Inside the decoders of a "result" member: the record schema they share,
// the fast path and the strict walk.
namespace tarnvik::pelloran_api_jrpc::quorin_db_jrpc {

// The member a value is read into; its type says how it is read.
using FieldTarget =
    std::variant<std::int64_t AlertGroups::*, std::string AlertGroups::*,
                 std::vector<std::string> AlertGroups::*>;

struct FieldRow {
  std::string_view name;
  bool required;
  FieldTarget reader;
};

// The record's members in declaration order, which is also the order of
// its array form.
inline constexpr FieldRow kAlertGroupsFields[] = {
    {"alert_id",    true, &AlertGroups::alert_id   },
    {"name",        true, &AlertGroups::name       },
    {"title",       true, &AlertGroups::title      },
    {"expr",        true, &AlertGroups::expr       },
    {"summary",     true, &AlertGroups::summary    },
    {"description", true, &AlertGroups::description},
    {"realms",      true, &AlertGroups::realms     },
};
inline constexpr std::size_t kFieldCount = std::size(kAlertGroupsFields);

// One bit per row, set for the rows that must be present.
constexpr unsigned required_fields() {
  unsigned bits = 0;
  for (std::size_t index = 0; index < kFieldCount; ++index) {
    if (kAlertGroupsFields[index].required) {
      bits |= 1U << index;
    }
  }
  return bits;
}

// Nesting the fast path follows inside skipped members; it gives deeper
// answers up to the strict walk.
inline constexpr int kFastDepth = 64;

// Both decoders give the service's answer as the calls do: the data
// ("Ok"), or its own error text ("Err") as the whole message of an Error.

// The answer, or nothing when the fast path gives up: it accepts only what
// the strict walk accepts and gives up on anything else, so that the walk
// can say what is wrong.
std::optional<Result<std::vector<AlertGroups>>> fast_alerts_answer(
    std::string_view result_json);
std::optional<Result<AlertChanges>> fast_changes_answer(
    std::string_view result_json);
// The same for the "result" value read in place, inside the answer, as
// views into the answer's text, valid while it is; they do not point into
// the parser.
using quorin_db::data::AlertViews;
using ChangeViews = std::pair<AlertViews, AlertViews>;
std::optional<Result<AlertViews>> fast_alerts_value(
    simdjson::ondemand::value result);
std::optional<Result<ChangeViews>> fast_changes_value(
    simdjson::ondemand::value result);

// The strict walk over the whole tree, which also says where and why an
// answer fails: a JsonRpc error, "Failed to decode result at Ok[1].name:
// ...".
Result<std::vector<AlertGroups>> strict_alerts_answer(
    std::string_view result_json);
Result<AlertChanges> strict_changes_answer(std::string_view result_json);

}  // namespace tarnvik::pelloran_api_jrpc::quorin_db_jrpc
