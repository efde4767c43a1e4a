#include "pelloran_api_jrpc/client.hpp"

namespace tarnvik::pelloran_api_jrpc {

struct PelloranApiRpcClient::Impl {
  std::string token;
};

tarnvik::Error Error::to_error() const {
  return cause_;
}
std::string Error::debug() const {
  return {};
}

CallResult<PelloranApiRpcClient> PelloranApiRpcClient::create(
    std::string_view, std::string_view, std::string_view,
    std::chrono::milliseconds) {
  return std::unexpected(
      Error(Error::Kind::JsonRpc, tarnvik::Error("not implemented")));
}
CallResult<std::string> PelloranApiRpcClient::call(std::string_view,
                                                   std::string_view) const {
  return std::unexpected(
      Error(Error::Kind::JsonRpc, tarnvik::Error("not implemented")));
}
const std::string& PelloranApiRpcClient::token() const {
  return impl_->token;
}
PelloranApiRpcClient::PelloranApiRpcClient(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}
PelloranApiRpcClient::PelloranApiRpcClient(PelloranApiRpcClient&&) noexcept =
    default;
PelloranApiRpcClient& PelloranApiRpcClient::operator=(
    PelloranApiRpcClient&&) noexcept = default;
PelloranApiRpcClient::~PelloranApiRpcClient() = default;

}  // namespace tarnvik::pelloran_api_jrpc
