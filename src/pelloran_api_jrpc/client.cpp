#include "pelloran_api_jrpc/client.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "trust_store.hpp"
#include "url.hpp"

namespace tarnvik::pelloran_api_jrpc {
namespace {

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

Error json_rpc_error(std::string message) {
  return Error(Error::Kind::JsonRpc, tarnvik::Error(std::move(message)));
}

std::unexpected<Error> json_rpc_failure(std::string message) {
  return std::unexpected(json_rpc_error(std::move(message)));
}

std::string_view kind_name(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::SigningKey:
      return "SigningKey";
    case Error::Kind::SigningFailure:
      return "SigningFailure";
    case Error::Kind::JsonRpc:
      return "JsonRpc";
  }
  return "JsonRpc";
}

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += kAlphabet[group >> 6 & 63];
    out += kAlphabet[group & 63];
  }
  // No padding: one or two leftover bytes give two or three characters.
  if (bytes.size() - i == 1) {
    std::uint32_t group = byte(i) << 16;
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
  } else if (bytes.size() - i == 2) {
    std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += kAlphabet[group >> 6 & 63];
  }
  return out;
}

// HS256 over the compact header and claims, as a JWS compact serialisation.
CallResult<std::string> make_token(std::string_view signing_key,
                                   std::string_view teamspace_id) {
  std::string signing_input = base64url(R"({"alg":"HS256"})") + "." +
                              base64url(R"({"public_teamspace_id":)" +
                                        to_json_string(teamspace_id) + "}");
  if (signing_key.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(
        Error(Error::Kind::SigningKey, tarnvik::Error("Invalid Length")));
  }
  // HMAC() wants a valid pointer even for a key of length zero.
  static constexpr unsigned char kNoKey[1] = {0};
  const void* key = signing_key.empty()
                        ? static_cast<const void*>(kNoKey)
                        : static_cast<const void*>(signing_key.data());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  if (HMAC(EVP_sha256(), key, static_cast<int>(signing_key.size()),
           reinterpret_cast<const unsigned char*>(signing_input.data()),
           signing_input.size(), mac, &mac_size) == nullptr) {
    ERR_clear_error();
    return std::unexpected(
        Error(Error::Kind::SigningKey, tarnvik::Error("Invalid Length")));
  }
  std::string signature =
      base64url(std::string_view(reinterpret_cast<const char*>(mac), mac_size));
  OPENSSL_cleanse(mac, sizeof mac);
  return signing_input + "." + signature;
}

void global_curl_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one transfer collects.
struct Transfer {
  std::string body;
  bool too_large = false;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count,
                         void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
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

std::string too_large_text(std::string_view what) {
  return std::string(what) + " body larger than " +
         std::to_string(kMaxBodySize) + " bytes";
}

namespace od = simdjson::ondemand;

std::unexpected<Error> invalid_json(simdjson::error_code error) {
  return json_rpc_failure(std::string("Invalid response: ") +
                          simdjson::error_message(error));
}

// As deep as the DOM parser goes by default.
constexpr int kMaxDepth = static_cast<int>(simdjson::DEFAULT_MAX_DEPTH);

// Reads `value` in full, so that all of it is checked to be JSON; On-Demand
// alone would pass over what it is not asked for. `depth` is the nesting of
// `value`, the answer object being 1.
simdjson::error_code validate(od::value value, int depth) {
  od::json_type type;
  if (simdjson::error_code error = value.type().get(type)) {
    return error;
  }
  switch (type) {
    case od::json_type::array: {
      od::array array;
      if (depth >= kMaxDepth) {
        return simdjson::DEPTH_ERROR;
      }
      if (simdjson::error_code error = value.get_array().get(array)) {
        return error;
      }
      for (simdjson::simdjson_result<od::value> item : array) {
        od::value element;
        if (simdjson::error_code error = item.get(element)) {
          return error;
        }
        if (simdjson::error_code error = validate(element, depth + 1)) {
          return error;
        }
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::object: {
      od::object object;
      if (depth >= kMaxDepth) {
        return simdjson::DEPTH_ERROR;
      }
      if (simdjson::error_code error = value.get_object().get(object)) {
        return error;
      }
      for (simdjson::simdjson_result<od::field> member : object) {
        od::field field;
        std::string_view key;
        if (simdjson::error_code error = std::move(member).get(field)) {
          return error;
        }
        if (simdjson::error_code error = field.unescaped_key().get(key)) {
          return error;
        }
        if (simdjson::error_code error = validate(field.value(), depth + 1)) {
          return error;
        }
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::number: {
      od::number number;
      return value.get_number().get(number);
    }
    case od::json_type::string: {
      // Without escapes the text needs no copy to be checked: stage 1
      // already checked its UTF-8 and control characters.
      std::string_view token = value.raw_json_token();
      std::size_t close = token.find_last_of('"');
      if (close != 0 && close != std::string_view::npos &&
          token.substr(1, close - 1).find('\\') == std::string_view::npos) {
        od::raw_json_string raw;
        return value.get_raw_json_string().get(raw);
      }
      std::string_view text;
      return value.get_string().get(text);
    }
    case od::json_type::boolean: {
      // Named as the DOM parser names a broken atom.
      bool flag = false;
      if (value.get_bool().get(flag) == simdjson::SUCCESS) {
        return simdjson::SUCCESS;
      }
      return value.raw_json_token().starts_with('t') ? simdjson::T_ATOM_ERROR
                                                     : simdjson::F_ATOM_ERROR;
    }
    case od::json_type::null: {
      bool null = false;
      return value.is_null().get(null) == simdjson::SUCCESS && null
                 ? simdjson::SUCCESS
                 : simdjson::N_ATOM_ERROR;
    }
  }
  return simdjson::TAPE_ERROR;
}

// The "id" member as read: its decimal text when it is an integer.
struct AnswerId {
  bool present = false;
  bool null = false;
  std::optional<std::string> text;
};

simdjson::error_code read_id(od::value value, AnswerId& id) {
  id.present = true;
  od::json_type type;
  if (simdjson::error_code error = value.type().get(type)) {
    return error;
  }
  if (type == od::json_type::null) {
    id.null = true;
  } else if (type == od::json_type::number) {
    od::number number;
    if (simdjson::error_code error = value.get_number().get(number)) {
      return error;
    }
    if (number.is_uint64()) {
      id.text = std::to_string(number.get_uint64());
    } else if (number.is_int64()) {
      id.text = std::to_string(number.get_int64());
    }
    return simdjson::SUCCESS;
  }
  return validate(value, 2);
}

// The "error" member as read: code and message when it is a well-formed
// error object (the first of each counts).
struct AnswerError {
  bool present = false;
  std::optional<std::int64_t> code;
  std::optional<std::string> message;
};

simdjson::error_code read_error(od::value value, AnswerError& error_member) {
  error_member.present = true;
  od::json_type type;
  if (simdjson::error_code error = value.type().get(type)) {
    return error;
  }
  if (type != od::json_type::object) {
    return validate(value, 2);
  }
  od::object object;
  if (simdjson::error_code error = value.get_object().get(object)) {
    return error;
  }
  bool code_seen = false;
  bool message_seen = false;
  for (simdjson::simdjson_result<od::field> member : object) {
    od::field field;
    std::string_view key;
    if (simdjson::error_code error = std::move(member).get(field)) {
      return error;
    }
    if (simdjson::error_code error = field.unescaped_key().get(key)) {
      return error;
    }
    od::value item = field.value();
    od::json_type item_type;
    if (simdjson::error_code error = item.type().get(item_type)) {
      return error;
    }
    if (key == "code" && !code_seen) {
      code_seen = true;
      if (item_type == od::json_type::number) {
        od::number number;
        if (simdjson::error_code error = item.get_number().get(number)) {
          return error;
        }
        if (number.is_int64()) {
          error_member.code = number.get_int64();
        }
        continue;
      }
    } else if (key == "message" && !message_seen) {
      message_seen = true;
      if (item_type == od::json_type::string) {
        std::string_view text;
        if (simdjson::error_code error = item.get_string().get(text)) {
          return error;
        }
        error_member.message.emplace(text);
        continue;
      }
    }
    if (simdjson::error_code error = validate(item, 3)) {
      return error;
    }
  }
  return simdjson::SUCCESS;
}

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

CallResult<std::string> check_answer(std::string body,
                                     std::uint64_t request_id) {
  // The parser reads a little past the end; the body's own spare capacity
  // usually covers that.
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  od::parser parser;
  od::document document;
  od::json_type root_type;
  if (simdjson::error_code error =
          parser.iterate(simdjson::padded_string_view(body)).get(document)) {
    return invalid_json(error);
  }
  if (simdjson::error_code error = document.type().get(root_type)) {
    return invalid_json(error);
  }
  if (root_type != od::json_type::object) {
    // Valid JSON or not, this is no answer; only which message differs.
    simdjson::dom::parser dom_parser;
    simdjson::dom::element root;
    if (simdjson::error_code error = dom_parser.parse(body).get(root)) {
      return invalid_json(error);
    }
    return json_rpc_failure("Invalid response: not a JSON object");
  }
  od::object object;
  if (simdjson::error_code error = document.get_object().get(object)) {
    return invalid_json(error);
  }
  std::optional<std::string> duplicate;
  bool version_seen = false;
  bool version_ok = false;
  AnswerId id;
  AnswerError error_member;
  bool result_seen = false;
  std::size_t result_start = 0;
  std::size_t result_end = 0;
  for (simdjson::simdjson_result<od::field> member : object) {
    od::field field;
    std::string_view key;
    if (simdjson::error_code error = std::move(member).get(field)) {
      return invalid_json(error);
    }
    if (simdjson::error_code error = field.unescaped_key().get(key)) {
      return invalid_json(error);
    }
    od::value value = field.value();
    bool seen = key == "jsonrpc"  ? version_seen
                : key == "id"     ? id.present
                : key == "result" ? result_seen
                : key == "error"  ? error_member.present
                                  : false;
    // A repeated member is only read through; the first one counts.
    if (seen) {
      if (!duplicate) {
        duplicate.emplace(key);
      }
      if (simdjson::error_code error = validate(value, 2)) {
        return invalid_json(error);
      }
      continue;
    }
    simdjson::error_code error = simdjson::SUCCESS;
    if (key == "jsonrpc") {
      version_seen = true;
      od::json_type type;
      error = value.type().get(type);
      if (!error && type == od::json_type::string) {
        std::string_view text;
        error = value.get_string().get(text);
        version_ok = text == "2.0";
      } else if (!error) {
        error = validate(value, 2);
      }
    } else if (key == "id") {
      error = read_id(value, id);
    } else if (key == "error") {
      error = read_error(value, error_member);
    } else if (key == "result") {
      result_seen = true;
      // The text runs from the value's first character to the token after
      // it, less the white space between: a scalar is one token, a list or
      // an object ends where the reading stopped.
      std::string_view token = value.raw_json_token();
      od::json_type type;
      error = value.type().get(type);
      if (!error) {
        error = validate(value, 2);
      }
      const char* end = token.data() + token.size();
      if (!error &&
          (type == od::json_type::array || type == od::json_type::object)) {
        error = document.current_location().get(end);
      }
      if (!error) {
        result_start = static_cast<std::size_t>(token.data() - body.data());
        result_end = static_cast<std::size_t>(end - body.data());
        while (result_end > result_start &&
               is_json_space(body[result_end - 1])) {
          --result_end;
        }
      }
    } else {
      error = validate(value, 2);
    }
    if (error) {
      return invalid_json(error);
    }
  }
  // Nothing may follow the object.
  if (document.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    return invalid_json(simdjson::TRAILING_CONTENT);
  }
  if (duplicate) {
    return json_rpc_failure("Invalid response: duplicate member `" +
                            *duplicate + "`");
  }
  if (!version_ok) {
    return json_rpc_failure(R"(Invalid response: "jsonrpc" is not "2.0")");
  }
  if (result_seen && error_member.present) {
    return json_rpc_failure(
        "Invalid response: both \"result\" and \"error\" present");
  }
  if (!result_seen && !error_member.present) {
    return json_rpc_failure(
        "Invalid response: neither \"result\" nor \"error\" present");
  }
  // A server that could not read the request answers with a null id; its
  // error says more than the id would.
  bool null_id_error = error_member.present && id.null;
  if (!null_id_error) {
    if (!id.present) {
      return json_rpc_failure("Invalid response: no \"id\"");
    }
    if (!id.text) {
      return json_rpc_failure("Invalid response: \"id\" is not an integer");
    }
    if (*id.text != std::to_string(request_id)) {
      return json_rpc_failure("Invalid response: id " + *id.text +
                              " does not match request id " +
                              std::to_string(request_id));
    }
  }
  if (error_member.present) {
    if (!error_member.code || !error_member.message) {
      return json_rpc_failure("Invalid response: malformed \"error\" object");
    }
    return json_rpc_failure("Server returned error " +
                            std::to_string(*error_member.code) + ": " +
                            *error_member.message);
  }
  // Cut in place: no second buffer of the answer's size.
  body.erase(result_end);
  body.erase(0, result_start);
  return body;
}

std::string to_json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x",
                        static_cast<unsigned>(c));
          out += buffer;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string to_debug_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char buffer[12];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}",
                        static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buffer;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

tarnvik::Error Error::to_error() const {
  std::string_view prefix;
  switch (kind_) {
    case Kind::SigningKey:
      prefix = "The Signing Key is Invalid: ";
      break;
    case Kind::SigningFailure:
      prefix = "Failed to sign token: ";
      break;
    case Kind::JsonRpc:
      prefix = "JsonRpc failure: ";
      break;
  }
  return tarnvik::Error(std::string(prefix) + cause_.message(), cause_);
}

std::string Error::debug() const {
  std::string out =
      std::string(kind_name(kind_)) + "(" + to_debug_string(cause_.message());
  for (const std::string& cause : cause_.causes()) {
    out += ", caused by " + to_debug_string(cause);
  }
  return out + ")";
}

struct PelloranApiRpcClient::Impl {
  ~Impl() { OPENSSL_cleanse(token.data(), token.size()); }

  std::string token;
  std::unique_ptr<curl_slist, SlistFree> headers;
  std::atomic<std::uint64_t> next_id{0};
  std::mutex mutex;                         // Guards `easy`.
  std::unique_ptr<CURL, EasyCleanup> easy;  // Keeps the idle connection.
};

namespace {

// Fixed settings of the handle: target, protocol, headers, limits, TLS.
CallResult<void> configure(CURL* easy, const std::string& target, bool https,
                           const std::string& trust_anchors,
                           curl_slist* headers,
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
  if (https) {
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Only the anchors read at start-up: no compiled-in bundle or path.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    curl_blob blob{};
    blob.data = const_cast<char*>(trust_anchors.data());
    blob.len = trust_anchors.size();
    blob.flags = CURL_BLOB_COPY;
    set(CURLOPT_CAINFO_BLOB, &blob);
  }
  if (!ok) {
    return json_rpc_failure("Transport error: libcurl refused a setting");
  }
  return {};
}

}  // namespace

CallResult<PelloranApiRpcClient> PelloranApiRpcClient::create(
    std::string_view signing_key, std::string_view teamspace_id,
    std::string_view url, std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  CallResult<std::string> token = make_token(signing_key, teamspace_id);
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
    trust_anchors = trust_store::load_platform_certs();
  }

  global_curl_init();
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
  CallResult<void> configured =
      configure(impl->easy.get(), parsed->request_target(), https,
                trust_anchors, impl->headers.get(), timeout);
  if (!configured) {
    return std::unexpected(std::move(configured).error());
  }
  return PelloranApiRpcClient(std::move(impl));
}

CallResult<std::string> PelloranApiRpcClient::call(
    std::string_view method, std::string_view params_json) const {
  std::uint64_t id = impl_->next_id.fetch_add(1, std::memory_order_relaxed);
  std::string request = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                        R"(,"method":)" + to_json_string(method) +
                        R"(,"params":)" + std::string(params_json) + "}";
  if (request.size() > kMaxBodySize) {
    return json_rpc_failure(too_large_text("Request"));
  }
  Transfer transfer;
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
    return json_rpc_failure("Request timeout");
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
  return check_answer(std::move(transfer.body), id);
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
