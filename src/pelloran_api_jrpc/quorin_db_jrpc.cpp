#include "pelloran_api_jrpc/quorin_db_jrpc.hpp"

namespace tarnvik::pelloran_api_jrpc::quorin_db_jrpc {
namespace {
Error not_implemented() {
  return Error(Error::Kind::JsonRpc, tarnvik::Error("not implemented"));
}
}  // namespace

CallResult<ServiceAnswer<std::vector<AlertGroups>>> get_alerts_and_groups(
    const PelloranApiRpcClient&) {
  return std::unexpected(not_implemented());
}
CallResult<ServiceAnswer<AlertChanges>> get_updated_alerts_and_groups(
    const PelloranApiRpcClient&, const types::Stamp&) {
  return std::unexpected(not_implemented());
}
CallResult<ServiceAnswer<std::vector<AlertGroups>>> decode_alerts_result(
    std::string_view) {
  return std::unexpected(not_implemented());
}
CallResult<ServiceAnswer<AlertChanges>> decode_changes_result(
    std::string_view) {
  return std::unexpected(not_implemented());
}

}  // namespace tarnvik::pelloran_api_jrpc::quorin_db_jrpc
