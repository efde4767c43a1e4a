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
#include "util/signals.hpp"

namespace tarnvik::pelloran_api_jrpc {
namespace {

// The layers a failure comes from: the name the construction abort gives
// and the start of the message.
struct Layer {
  std::string_view name;
  std::string_view prefix;
};
constexpr Layer kSigningKey{"SigningKey", "The Signing Key is Invalid: "};
constexpr Layer kJsonRpc{"JsonRpc", "JsonRpc failure: "};
constexpr Layer kLayers[] = {kSigningKey, kJsonRpc};

Error layer_error(const Layer& layer, Error cause) {
  std::string message(layer.prefix);
  message += cause.message();
  return Error(std::move(message), std::move(cause));
}

// Whether layer_error() made `error` for `layer`.
bool made_by(const Layer& layer, const Error& error) {
  std::string_view message = error.message();
  return !error.causes().empty() && message.starts_with(layer.prefix) &&
         message.substr(layer.prefix.size()) == error.causes().front();
}

// What one transfer collects.
struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  bool sized = false;  // Room made for the announced length.
  bool too_large = false;
};

// Room for the whole body at once when its length is announced, so the
// body is never copied while it grows.
void make_room(Transfer& transfer) {
  transfer.sized = true;
  curl_off_t length = -1;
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

// libcurl asks at least once a second, waiting or not: a stop signal cuts
// the call short.
int abort_when_stopping(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return signals::stop_requested() ? 1 : 0;
}

std::string too_large_text(std::string_view what) {
  return std::string(what) + " body larger than " +
         std::to_string(kMaxBodySize) + " bytes";
}

}  // namespace

Error signing_key_error(Error cause) {
  return layer_error(kSigningKey, std::move(cause));
}

Error json_rpc_error(Error cause) {
  return layer_error(kJsonRpc, std::move(cause));
}

std::unexpected<Error> json_rpc_failure(std::string message) {
  return std::unexpected(json_rpc_error(Error(std::move(message))));
}

std::string debug_text(const Error& error) {
  // The layer is read back from the message. An error that no layer made
  // is shown whole, under the name most failures carry.
  std::string_view name = kJsonRpc.name;
  std::span<const std::string> wrapped = error.chain();
  for (const Layer& layer : kLayers) {
    if (made_by(layer, error)) {
      name = layer.name;
      wrapped = error.causes();
      break;
    }
  }
  std::string out =
      std::string(name) + "(" +
      json_quote::quoted(wrapped.front(), json_quote::Form::debug);
  for (const std::string& cause : wrapped.subspan(1)) {
    out += ", caused by " + json_quote::quoted(cause, json_quote::Form::debug);
  }
  return out + ")";
}

struct PelloranApiRpcClient::Impl {
  ~Impl() { OPENSSL_cleanse(token.data(), token.size()); }

  std::string token;
  // What a time-out names: where the request went and how long it waited.
  std::string target;
  std::chrono::milliseconds timeout{0};
  curl_easy::Headers headers;
  std::atomic<std::uint64_t> next_id{0};
  std::mutex mutex;      // Guards `easy`.
  curl_easy::Easy easy;  // Keeps the idle connection.
};

namespace {

// "60 s", or "300 ms" for a limit that is not whole seconds.
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) {
    return std::to_string(limit.count() / 1000) + " s";
  }
  return std::to_string(limit.count()) + " ms";
}

// Fixed settings of the handle: target, protocol, headers, limits, TLS.
Result<void> configure(CURL* easy, const std::string& target, bool https,
                       const std::string& trust_anchors, curl_slist* headers,
                       std::chrono::milliseconds timeout) {
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, target.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Straight to the host: no proxy, whatever the environment says.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // The target is already normalised; curl must not squash it again.
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_POST, 1L);
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Signals cannot carry time-outs in a threaded process.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBodySize));
  set(CURLOPT_MAXAGE_CONN, 90L);
  set(CURLOPT_WRITEFUNCTION, &collect_body);
  // Large answers arrive in fewer, larger pieces than curl's 16 KiB.
  set(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &abort_when_stopping);
  if (https) {
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    ok = ok && curl_easy::trust_only(easy, trust_anchors);
  }
  if (!ok) {
    return json_rpc_failure("Transport error: libcurl refused a setting");
  }
  return {};
}

// The trust anchors for https; a store that cannot serve ends the process,
// as a client that cannot verify any server is of no use.
std::string platform_certs_or_abort() {
  Result<std::string> certs = trust_store::read_platform_certs();
  if (!certs) {
    fatal(certs.error().message());
  }
  return std::move(*certs);
}

}  // namespace

Result<PelloranApiRpcClient> PelloranApiRpcClient::create(
    std::string_view signing_key, std::string_view teamspace_id,
    std::string_view url, std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  Result<std::string> token = make_token(signing_key, teamspace_id);
  if (!token) {
    return std::unexpected(std::move(token).error());
  }
  impl->token = std::move(*token);

  Result<url::Url> parsed = url::parse(url);
  if (!parsed) {
    return json_rpc_failure("Invalid URL: " + parsed.error().message());
  }
  if (!parsed->host) {
    return json_rpc_failure("Invalid host");
  }
  const bool https = parsed->scheme == "https";
  if (!https && parsed->scheme != "http") {
    return json_rpc_failure(
        "URL scheme not supported, expects 'http' or 'https'");
  }
  std::string trust_anchors;
  if (https) {
    trust_anchors = platform_certs_or_abort();
  }

  curl_easy::global_init();
  impl->easy.reset(curl_easy_init());
  if (!impl->easy) {
    return json_rpc_failure("Transport error: cannot create a libcurl handle");
  }
  // "Expect:" stops curl's "Expect: 100-continue" on large bodies; naming
  // Accept replaces curl's "*/*".
  for (const char* header : {"content-type: application/json",
                             "accept: application/json", "Expect:"}) {
    // The list's head may come back unchanged, so it is handed over rather
    // than reset onto itself.
    curl_slist* head = impl->headers.release();
    curl_slist* list = curl_slist_append(head, header);
    if (list == nullptr) {
      impl->headers.reset(head);
      return json_rpc_failure("Transport error: out of memory");
    }
    impl->headers.reset(list);
  }
  impl->target = parsed->request_target();
  impl->timeout = timeout;
  Result<void> configured =
      configure(impl->easy.get(), parsed->request_target(), https,
                trust_anchors, impl->headers.get(), timeout);
  if (!configured) {
    return std::unexpected(std::move(configured).error());
  }
  return PelloranApiRpcClient(std::move(impl));
}

Result<RawAnswer> PelloranApiRpcClient::send(
    std::string_view method, std::string_view params_json) const {
  std::uint64_t id = impl_->next_id.fetch_add(1, std::memory_order_relaxed);
  std::string request = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                        R"(,"method":)" +
                        json_quote::quoted(method, json_quote::Form::json) +
                        R"(,"params":)" + std::string(params_json) + "}";
  if (request.size() > kMaxBodySize) {
    return json_rpc_failure(too_large_text("Request"));
  }
  Transfer transfer;
  transfer.easy = impl_->easy.get();
  char error_text[CURL_ERROR_SIZE] = {};
  CURLcode code = CURLE_OK;
  long status = 0;
  {
    std::lock_guard lock(impl_->mutex);
    CURL* easy = impl_->easy.get();
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.size()));
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    code = curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // Nothing may point into this call's frame once it returns.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  }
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
    std::string detail =
        error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    return json_rpc_failure("Transport error: " + detail);
  }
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
  return check_answer(std::move(answer->body), answer->request_id);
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
