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

class Error {
 public:
  enum class Kind { SigningKey, SigningFailure, JsonRpc };
  Error(Kind kind, tarnvik::Error cause)
      : kind_(kind), cause_(std::move(cause)) {}
  Kind kind() const { return kind_; }
  // The display text as message ("Failed to sign token: ...", "JsonRpc
  // failure: ..."), the wrapped error's chain as causes.
  tarnvik::Error to_error() const;
  // Variant name and wrapped error, for the construction abort:
  // JsonRpc("Invalid host"), with ", caused by \"...\"" for deeper causes.
  std::string debug() const;

 private:
  Kind kind_;
  tarnvik::Error cause_;
};

template <typename T>
using CallResult = std::expected<T, Error>;

// The largest request body and the largest response body, in bytes.
inline constexpr std::size_t kMaxBodySize = std::size_t{10} * 1024 * 1024;

// A JsonRpc failure with this message and no deeper cause.
std::unexpected<Error> json_rpc_failure(std::string message);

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
  static CallResult<PelloranApiRpcClient> create(
      std::string_view signing_key, std::string_view teamspace_id,
      std::string_view url,
      std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Sends one JSON-RPC 2.0 request with the next id and returns the
  // (compact) JSON text of the answer's "result" member once the answer
  // passed the JSON-RPC checks. `params_json` is the compact parameter
  // array. Safe to call from several threads; requests go one at a time.
  CallResult<std::string> call(std::string_view method,
                               std::string_view params_json) const;

  // The transport of call() alone: its failures, and the body unchecked,
  // with spare room for the JSON parser's padding.
  CallResult<RawAnswer> send(std::string_view method,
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
