#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"

// The connection to the alert-definition service: HS256 token, URL checks,
// JSON-RPC 2.0 over HTTP(S).
namespace tarnvik::pelloran_api_jrpc {

// Which layer of the client failed, as data: the variants of the client's
// error, and one more for a trust store that cannot serve.
enum class Kind {
  SigningKey,      // The HMAC key set-up refused the key.
  SigningFailure,  // The token's header or claims could not be written.
  JsonRpc,         // URL checks, transport, answer checks, decoding.
  // The trust anchors for https could not be read: a fault of the host, so
  // whoever aborts on it gives the store's own text.
  TrustStore,
};

// The client's error: its kind and the failed layer's own error.
class Error {
 public:
  Error(Kind kind, tarnvik::Error cause)
      : kind_(kind), cause_(std::move(cause)) {}
  Kind kind() const { return kind_; }
  const tarnvik::Error& cause() const { return cause_; }
  // The display text, over the cause: "The Signing Key is Invalid: ",
  // "Failed to sign token: " or "JsonRpc failure: ", then the cause's
  // message ("JsonRpc failure: Invalid host", caused by "Invalid host"). A
  // TrustStore error is its cause alone.
  tarnvik::Error to_error() const;

 private:
  Kind kind_;
  tarnvik::Error cause_;
};

// The errors of a kind over `cause`.
Error signing_key_error(tarnvik::Error cause);
Error json_rpc_error(tarnvik::Error cause);

// The largest request body and the largest response body, in bytes.
inline constexpr std::size_t kMaxBodySize = std::size_t{10} * 1024 * 1024;

// A call's failure: the display text of a JsonRpc error with this message
// and no deeper cause. Calls fail with JsonRpc errors only, so they carry
// the display text alone.
std::unexpected<tarnvik::Error> json_rpc_failure(std::string message);

// The construction abort's rendering: the kind's name and the cause,
// JsonRpc("Invalid host"), with ", caused by \"...\"" for deeper causes.
// The texts are quoted, so none can break the abort's line.
std::string debug_text(const Error& error);
// An error that no layer made (a call's display text) is shown whole,
// under the name most failures carry: JsonRpc("JsonRpc failure: ...").
std::string debug_text(const tarnvik::Error& error);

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
  // anchors (SSL_CERT_FILE / SSL_CERT_DIR or the system's) are read here,
  // once; an unreadable or empty store is a TrustStore error. Never ends
  // the process.
  static std::expected<PelloranApiRpcClient, Error> create(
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
