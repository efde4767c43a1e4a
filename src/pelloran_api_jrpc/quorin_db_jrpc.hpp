#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "pelloran_api_jrpc/client.hpp"
#include "pelloran_api_jrpc/quorin_db_data.hpp"
#include "rules/update_stamp.hpp"
#include "util/error.hpp"

// The two alert-group calls of the service.
namespace tarnvik::pelloran_api_jrpc::quorin_db_jrpc {

using quorin_db::data::AlertGroups;
using quorin_db::data::AlertGroupsView;

// The addition list, then the removal list.
using AlertChanges =
    std::pair<std::vector<AlertGroups>, std::vector<AlertGroups>>;

// Every alert definition, in the service's order. Errors: a failed call as
// the client's JsonRpc error gives it ("JsonRpc failure: ..." with its
// causes), or the service's own error text ("Err") as the whole message.
Result<std::vector<AlertGroups>> get_alerts_and_groups(
    const PelloranApiRpcClient& client);

// Takes every alert definition of one answer, as views valid only during
// the call.
using AlertsTake = std::function<void(std::span<const AlertGroupsView>)>;

// As get_alerts_and_groups(), but hands the definitions to `take`, in the
// service's order, as views into the answer that live only while `take`
// runs: the texts are not copied. `take` runs once on success, never on an
// error. Errors as for get_alerts_and_groups().
Result<void> read_alerts_and_groups(const PelloranApiRpcClient& client,
                                    const AlertsTake& take);

// What changed since `update_at`. Errors as for get_alerts_and_groups().
Result<AlertChanges> get_updated_alerts_and_groups(
    const PelloranApiRpcClient& client, const update_stamp::Stamp& update_at);

// Decoders for the JSON text of a "result" member, strict as the calls are,
// with the errors of the calls.
Result<std::vector<AlertGroups>> decode_alerts_result(
    std::string_view result_json);
Result<AlertChanges> decode_changes_result(std::string_view result_json);

}  // namespace tarnvik::pelloran_api_jrpc::quorin_db_jrpc
