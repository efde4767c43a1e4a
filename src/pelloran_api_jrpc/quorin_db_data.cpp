#include "pelloran_api_jrpc/quorin_db_data.hpp"

namespace tarnvik::pelloran_api_jrpc::quorin_db::data {

std::string dump(const std::vector<AlertGroups>&) {
  return "[]";
}

}  // namespace tarnvik::pelloran_api_jrpc::quorin_db::data
