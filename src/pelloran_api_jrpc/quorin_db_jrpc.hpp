#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelloran_api_jrpc/client.hpp"
#include "pelloran_api_jrpc/quorin_db_data.hpp"
#include "types.hpp"

// The two alert-group calls of the service.
namespace tarnvik::pelloran_api_jrpc::quorin_db_jrpc {

using quorin_db::data::AlertGroups;

// The service's own answer: the data ("Ok"), or its error text ("Err").
template <typename T>
using ServiceAnswer = std::expected<T, std::string>;

// The addition list, then the removal list.
using AlertChanges =
    std::pair<std::vector<AlertGroups>, std::vector<AlertGroups>>;

// Every alert definition, in the service's order.
CallResult<ServiceAnswer<std::vector<AlertGroups>>> get_alerts_and_groups(
    const PelloranApiRpcClient& client);

// What changed since `update_at`.
CallResult<ServiceAnswer<AlertChanges>> get_updated_alerts_and_groups(
    const PelloranApiRpcClient& client, const types::Stamp& update_at);

// Decoders for the JSON text of a "result" member, strict as the calls are.
// Failures are JsonRpc errors.
CallResult<ServiceAnswer<std::vector<AlertGroups>>> decode_alerts_result(
    std::string_view result_json);
CallResult<ServiceAnswer<AlertChanges>> decode_changes_result(
    std::string_view result_json);

// The two readers behind each decoder, apart, so that checks can hold them
// to the same answers: the fast one is absent where it gives up, the strict
// one says why an answer fails.
std::optional<ServiceAnswer<std::vector<AlertGroups>>> fast_alerts_result(
    std::string_view result_json);
CallResult<ServiceAnswer<std::vector<AlertGroups>>> strict_alerts_result(
    std::string_view result_json);
std::optional<ServiceAnswer<AlertChanges>> fast_changes_result(
    std::string_view result_json);
CallResult<ServiceAnswer<AlertChanges>> strict_changes_result(
    std::string_view result_json);

}  // namespace tarnvik::pelloran_api_jrpc::quorin_db_jrpc
