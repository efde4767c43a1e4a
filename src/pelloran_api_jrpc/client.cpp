/*
 * Builds a client around one long-lived libcurl handle and sends JSON-RPC requests through it.
 * create() makes the token, checks the URL, loads trust anchors for https and configures the
 * handle once, so that send() supplies only what changes per request. call() is send() followed by
 * check_answer(), which turns the raw body into its "result" text. Concurrent calls share the id
 * counter and the handle; the counter is atomic and the handle is used under a mutex. Failures in
 * create() keep their Kind, while those of send() and call() are flattened to display text.
 */
#include "pelloran_api_jrpc/client.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <simdjson.h>

#include <mutex>
#include <span>

#include "net/curl_easy.hpp"
#include "net/trust_store.hpp"
#include "net/url.hpp"
#include "pelloran_api_jrpc/answer.hpp"
#include "pelloran_api_jrpc/token.hpp"
#include "util/json_quote.hpp"

namespace tarnvik::pelloran_api_jrpc {
namespace {

// The name the construction abort gives each kind, and the start of its
// display text.
struct Layer {
  std::string_view name;
  // Empty means that to_error() returns the cause unchanged, with no layer above it.
  std::string_view prefix;
};

// JsonRpc leaves the switch for the final return, which also serves a value outside the
// enumerators.
Layer layer_of(Kind kind) {
  switch (kind) {
    case Kind::SigningKey:
      return {"SigningKey", "The Signing Key is Invalid: "};
    case Kind::SigningFailure:
      return {"SigningFailure", "Failed to sign token: "};
    case Kind::JsonRpc:
      break;
    case Kind::TrustStore:
      return {"TrustStore", ""};
  }
  return {"JsonRpc", "JsonRpc failure: "};
}

// Needs a chain of at least one text, since front() is read unconditionally. With the name
// JsonRpc, the chain "a", "b" gives JsonRpc("a", caused by "b").
std::string debug_rendering(std::string_view name,
                            std::span<const std::string> chain) {
  std::string out = std::string(name) + "(" +
                    json_quote::quoted(chain.front(), json_quote::Form::debug);
  for (const std::string& cause : chain.subspan(1)) {
    out += ", caused by " + json_quote::quoted(cause, json_quote::Form::debug);
  }
  return out + ")";
}

// What one transfer collects.
struct Transfer {
  // Borrowed from Impl, for make_room() to ask for the announced length.
  CURL* easy = nullptr;
  std::string body;
  bool sized = false;  // Room made for the announced length.
  bool too_large = false;
};

// Room for the whole body at once when its length is announced, so the
// body is never copied while it grows.
void make_room(Transfer& transfer) {
  // Set before the query, so a missing length is not asked for again with each piece.
  transfer.sized = true;
  curl_off_t length = -1;
  // The length stays -1 when none is known. One above the limit reserves nothing, so an
  // announcement alone cannot claim the memory; collect_body() still counts the bytes that really
  // arrive.
  if (curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
                        &length) == CURLE_OK &&
      length > 0 && static_cast<std::size_t>(length) <= kMaxBodySize) {
    transfer.body.reserve(static_cast<std::size_t>(length) +
                          simdjson::SIMDJSON_PADDING);
  }
}

std::size_t collect_body(char* data, std::size_t size, std::size_t count,
                         void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  if (!transfer->sized) {
    make_room(*transfer);
  }
  // The limit is inclusive: a body of exactly 10485760 bytes passes, and one byte more stops the
  // transfer before anything of that piece is stored.
  if (transfer->body.size() + bytes > kMaxBodySize) {
    // Returning less than given stops the transfer.
    transfer->too_large = true;
    return 0;
  }
  // Room for the parser's padding, so the body is checked where it is;
  // the string still grows geometrically.
  transfer->body.reserve(transfer->body.size() + bytes +
                         simdjson::SIMDJSON_PADDING);
  transfer->body.append(data, bytes);
  return bytes;
}

constexpr long kReceiveBufferSize = 256L * 1024;

std::string too_large_text(std::string_view what) {
  return std::string(what) + " body larger than " +
         std::to_string(kMaxBodySize) + " bytes";
}

}  // namespace

tarnvik::Error Error::to_error() const {
  std::string_view prefix = layer_of(kind_).prefix;
  if (prefix.empty()) {
    return cause_;
  }
  return tarnvik::Error(std::string(prefix) + cause_.message(), cause_);
}

Error signing_key_error(tarnvik::Error cause) {
  return Error(Kind::SigningKey, std::move(cause));
}

Error json_rpc_error(tarnvik::Error cause) {
  return Error(Kind::JsonRpc, std::move(cause));
}

std::unexpected<tarnvik::Error> json_rpc_failure(std::string message) {
  return std::unexpected(
      json_rpc_error(tarnvik::Error(std::move(message))).to_error());
}

std::string debug_text(const Error& error) {
  return debug_rendering(layer_of(error.kind()).name, error.cause().chain());
}

std::string debug_text(const tarnvik::Error& error) {
  return debug_rendering(layer_of(Kind::JsonRpc).name, error.chain());
}

// Lives on the heap because a mutex and an atomic cannot be moved; moving the client passes only
// the pointer on, and the handle, headers and token stay where they are.
struct PelloranApiRpcClient::Impl {
  // OPENSSL_cleanse is used because a plain memset just before the string is freed could be
  // optimised away.
  ~Impl() { OPENSSL_cleanse(token.data(), token.size()); }

  std::string token;
  // What a time-out names: where the request went and how long it waited.
  std::string target;
  std::chrono::milliseconds timeout{0};  // Of a whole call.
  // libcurl keeps a pointer to this list rather than a copy. Declared before `easy`, it is
  // destroyed after it, so the handle never outlives its headers.
  curl_easy::Headers headers;
  std::atomic<std::uint64_t> next_id{0};
  std::mutex mutex;      // Guards `easy`.
  curl_easy::Easy easy;  // Keeps the idle connection.
};

namespace {

// "60 s", or "300 ms" for a limit that is not whole seconds.
std::string limit_text(std::chrono::milliseconds limit) {
  // Only exact multiples are shown in seconds: 1500 gives "1500 ms", not a rounded value.
  if (limit.count() % 1000 == 0) {
    return std::to_string(limit.count() / 1000) + " s";
  }
  return std::to_string(limit.count()) + " ms";
}

// Keeps the Kind for the caller of create(), unlike json_rpc_failure(), which yields the display
// text alone.
std::unexpected<Error> setup_failure(std::string message) {
  return std::unexpected(json_rpc_error(tarnvik::Error(std::move(message))));
}

// libcurl's refusal of an option, under the transport's message.
Error transport_failure(const tarnvik::Error& refused) {
  // Reads the first cause of `refused`, so it must have one. The result has that cause directly
  // beneath the transport text.
  return json_rpc_error(
      tarnvik::Error("Transport error: " + refused.message(),
                     tarnvik::Error(refused.causes().front())));
}

}  // namespace

std::expected<PelloranApiRpcClient, Error> PelloranApiRpcClient::create(
    std::string_view signing_key, std::string_view teamspace_id,
    std::string_view url, std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  // Made first, so a bad signing key is reported even when the URL is faulty too.
  std::expected<std::string, Error> token =
      make_token(signing_key, teamspace_id);
  if (!token) {
    return std::unexpected(std::move(token).error());
  }
  impl->token = std::move(*token);
  impl->timeout = timeout;

  Result<url::Url> parsed = url::parse(url);
  if (!parsed) {
    return setup_failure("Invalid URL: " + parsed.error().message());
  }
  // Tested before the scheme: a URL with neither a host nor a supported scheme reports the host.
  if (!parsed->host) {
    return setup_failure("Invalid host");
  }
  const bool https = parsed->scheme == "https";
  if (!https && parsed->scheme != "http") {
    return setup_failure("URL scheme not supported, expects 'http' or 'https'");
  }
  // Stays empty for http, where the trust store is not read and so cannot make create() fail.
  std::string trust_anchors;
  if (https) {
    Result<std::string> certs = trust_store::read_platform_certs();
    if (!certs) {
      return std::unexpected(Error(Kind::TrustStore, std::move(certs).error()));
    }
    trust_anchors = std::move(*certs);
  }

  impl->easy = curl_easy::make_easy();
  if (!impl->easy) {
    return setup_failure("Transport error: cannot create a libcurl handle");
  }
  // "Expect:" stops curl's "Expect: 100-continue" on large bodies; naming
  // Accept replaces curl's "*/*".
  for (const char* header : {"content-type: application/json",
                             "accept: application/json", "Expect:"}) {
    if (!curl_easy::add_header(impl->headers, header)) {
      return setup_failure("Transport error: out of memory");
    }
  }
  // Kept for the time-out message in send().
  impl->target = parsed->request_target();
  curl_easy::Settings settings;
  // The target is already normalised; curl must not squash it again.
  settings.url = parsed->request_target();
  settings.path_as_is = true;
  settings.headers = impl->headers.get();
  settings.anchors = trust_anchors;
  settings.max_body = kMaxBodySize;
  // Large answers arrive in fewer, larger pieces than curl's 16 KiB.
  settings.receive_buffer = kReceiveBufferSize;
  Result<void> configured = curl_easy::set_up(impl->easy.get(), settings);
  if (!configured) {
    return std::unexpected(transport_failure(configured.error()));
  }
  return PelloranApiRpcClient(std::move(impl));
}

Result<RawAnswer> PelloranApiRpcClient::send(
    std::string_view method, std::string_view params_json) const {
  // Relaxed order is enough, as the ids need only differ. The first request gets 0, and because
  // the id is taken outside the lock, requests may go out in another order than their ids.
  std::uint64_t id = impl_->next_id.fetch_add(1, std::memory_order_relaxed);
  // The method is quoted here, but `params_json` goes in as it is and must already be valid JSON.
  // Id 0, method "m" and [1] give {"jsonrpc":"2.0","id":0,"method":"m","params":[1]}.
  std::string request = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                        R"(,"method":)" +
                        json_quote::quoted(method, json_quote::Form::json) +
                        R"(,"params":)" + std::string(params_json) + "}";
  if (request.size() > kMaxBodySize) {
    return json_rpc_failure(too_large_text("Request"));
  }
  Transfer transfer;
  transfer.easy = impl_->easy.get();
  curl_easy::Exchange exchange;
  // The exchange holds pointers to `request` and `transfer`, so both must stay in place until
  // perform() returns.
  exchange.post_body = &request;
  exchange.sink = &collect_body;
  exchange.sink_data = &transfer;
  exchange.timeout = impl_->timeout;
  Result<curl_easy::Outcome> outcome;
  {
    // Held for the transfer alone; the body belongs to this call and is examined after the lock is
    // released.
    std::lock_guard lock(impl_->mutex);
    outcome = curl_easy::perform(impl_->easy.get(), exchange);
  }
  if (!outcome) {
    return std::unexpected(transport_failure(outcome.error()).to_error());
  }
  const CURLcode code = outcome->code;
  // Must come before the general test of `code`: when collect_body() refuses a piece, libcurl
  // reports a mere write error, and only the flag tells that the size was the reason.
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return json_rpc_failure(too_large_text("Response"));
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return json_rpc_failure("Request timeout: no answer from " +
                            printable(impl_->target) + " within " +
                            limit_text(impl_->timeout));
  }
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    return json_rpc_failure("Request cut short: the run is stopping");
  }
  if (code != CURLE_OK) {
    return json_rpc_failure("Transport error: " + outcome->error_text);
  }
  const long status = outcome->status;
  // Looked at only after a completed transfer. A 204 passes with an empty body, which
  // check_answer() then refuses as invalid JSON.
  if (status < 200 || status > 299) {
    return json_rpc_failure("Rejected by the server: HTTP status " +
                            std::to_string(status));
  }
  return RawAnswer{std::move(transfer.body), id};
}

Result<std::string> PelloranApiRpcClient::call(
    std::string_view method, std::string_view params_json) const {
  Result<RawAnswer> answer = send(method, params_json);
  if (!answer) {
    return std::unexpected(std::move(answer).error());
  }
  // The body is moved, so check_answer() can cut the result out of the same buffer.
  return check_answer(std::move(answer->body), answer->request_id);
}

// send() does not add the token to a request; a caller that needs it there reads it here. The
// reference stays valid when the client is moved, as long as the new owner lives.
const std::string& PelloranApiRpcClient::token() const {
  return impl_->token;
}

// The special members below are defined here because unique_ptr needs the complete Impl to delete
// it. A moved-from client has no Impl and may only be assigned to or destroyed.
PelloranApiRpcClient::PelloranApiRpcClient(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}
PelloranApiRpcClient::PelloranApiRpcClient(PelloranApiRpcClient&&) noexcept =
    default;
PelloranApiRpcClient& PelloranApiRpcClient::operator=(
    PelloranApiRpcClient&&) noexcept = default;
PelloranApiRpcClient::~PelloranApiRpcClient() = default;

}  // namespace tarnvik::pelloran_api_jrpc
