#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"

// The connection to the alert-definition service: HS256 token, URL checks,
// JSON-RPC 2.0 over HTTP(S).
namespace tarnvik::pelloran_api_jrpc {

// A failure of the client or of a call is an Error whose message names the
// layer that failed, followed by that layer's own error, which is also the
// cause: "JsonRpc failure: Invalid host", caused by "Invalid host".

// The HMAC key set-up refused the key: "The Signing Key is Invalid: " and
// the cause's message.
Error signing_key_error(Error cause);
// The JSON-RPC client failed (URL checks, transport, answer checks,
// decoding): "JsonRpc failure: " and the cause's message.
Error json_rpc_error(Error cause);

// The largest request body and the largest response body, in bytes.
inline constexpr std::size_t kMaxBodySize = std::size_t{10} * 1024 * 1024;

// A JsonRpc failure with this message and no deeper cause.
std::unexpected<Error> json_rpc_failure(std::string message);

// The construction abort's rendering of such an error: the layer's name and
// its error, JsonRpc("Invalid host"), with ", caused by \"...\"" for deeper
// causes. The texts are quoted, so none can break the abort's line.
std::string debug_text(const Error& error);

// An answer body as it came, before any check, and the id of the request
// it answers.
struct RawAnswer {
  std::string body;
  std::uint64_t request_id = 0;
};

class PelloranApiRpcClient {
 public:
  // Makes the token, checks the URL and sets up the transport. `timeout`
  // bounds a whole call. URL faults are JsonRpc errors ("Invalid URL: ...",
  // "Invalid host", "URL scheme not supported, ..."). For https the trust
  // anchors (SSL_CERT_FILE / SSL_CERT_DIR or the system's) are read here;
  // an unreadable or empty store ends the process through fatal().
  static Result<PelloranApiRpcClient> create(
      std::string_view signing_key, std::string_view teamspace_id,
      std::string_view url,
      std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Sends one JSON-RPC 2.0 request with the next id and returns the
  // (compact) JSON text of the answer's "result" member once the answer
  // passed the JSON-RPC checks. `params_json` is the compact parameter
  // array. Safe to call from several threads; requests go one at a time.
  Result<std::string> call(std::string_view method,
                           std::string_view params_json) const;

  // The transport of call() alone: its failures, and the body unchecked,
  // with spare room for the JSON parser's padding.
  Result<RawAnswer> send(std::string_view method,
                         std::string_view params_json) const;

  // The compact signed token; a credential, never to be logged.
  const std::string& token() const;

  PelloranApiRpcClient(PelloranApiRpcClient&&) noexcept;
  PelloranApiRpcClient& operator=(PelloranApiRpcClient&&) noexcept;
  ~PelloranApiRpcClient();

 private:
  struct Impl;
  explicit PelloranApiRpcClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnvik::pelloran_api_jrpc
