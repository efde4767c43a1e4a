#include "pelloran_api_jrpc/client.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "json_quote.hpp"
#include "pelloran_api_jrpc/answer.hpp"
#include "pelloran_api_jrpc/token.hpp"
#include "url.hpp"

namespace tarnvik::pelloran_api_jrpc {
namespace {

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct FileDescriptor {
  explicit FileDescriptor(int value) : fd(value) {}
  ~FileDescriptor() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int fd;
};
struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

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

[[noreturn]] void fatal_cert_load(int errnum) {
  fatal("could not load platform certs: " + system_error_text(errnum));
}

// The whole file, or the errno of the failure.
std::expected<std::string, int> read_whole_file(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) {
    return std::unexpected(errno);
  }
  std::string text;
  char buffer[8192];
  while (true) {
    ssize_t got = ::read(file.fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errno);
    }
    if (got == 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// Appends every certificate of a PEM text that OpenSSL can parse, as PEM;
// other blocks and broken certificates are skipped.
void collect_certificates(const std::string& pem, BIO* out, int& count) {
  std::unique_ptr<BIO, BioFree> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) {
    return;
  }
  auto pending = [&in] {
    return static_cast<std::size_t>(std::max(BIO_pending(in.get()), 0));
  };
  while (pending() > 0) {
    std::size_t before = pending();
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long size = 0;
    int read = PEM_read_bio(in.get(), &name, &header, &data, &size);
    if (read != 0) {
      std::string_view kind = name;
      const unsigned char* cursor = data;
      X509* parsed = nullptr;
      if (kind == "CERTIFICATE" || kind == "X509 CERTIFICATE") {
        parsed = d2i_X509(nullptr, &cursor, size);
      } else if (kind == "TRUSTED CERTIFICATE") {
        parsed = d2i_X509_AUX(nullptr, &cursor, size);
      }
      std::unique_ptr<X509, X509Free> cert(parsed);
      if (cert && PEM_write_bio_X509(out, cert.get()) == 1) {
        ++count;
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
    ERR_clear_error();
    // A broken block is passed over; stop if nothing was consumed.
    if (read == 0 && pending() >= before) {
      break;
    }
  }
}

bool is_hashed_cert_name(std::string_view name) {
  // OpenSSL looks up "<8 hex digits>.<n>" in certificate directories.
  if (name.size() < 10 || name[8] != '.') {
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = i < 8    ? std::isxdigit(static_cast<unsigned char>(c)) != 0
              : i == 8 ? true
                       : std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (!ok) {
      return false;
    }
  }
  return true;
}

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

// The trust anchors where OpenSSL's default paths find them: SSL_CERT_FILE
// or the default bundle, then each directory of SSL_CERT_DIR (':'
// separated) or the default one. Read once, so a later change of the store
// or the environment has no effect. Ends the process when a named store
// cannot be read or no certificate is usable.
std::string load_platform_certs() {
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  if (!out) {
    fatal_cert_load(ENOMEM);
  }
  int count = 0;
  const char* file_env = X509_get_default_cert_file_env();
  bool file_named = std::getenv(file_env) != nullptr;
  std::string file = env_or(file_env, X509_get_default_cert_file());
  std::expected<std::string, int> bundle = read_whole_file(file);
  if (bundle) {
    collect_certificates(*bundle, out.get(), count);
  } else if (file_named || bundle.error() != ENOENT) {
    // A missing default bundle is normal where only a directory is set up.
    fatal_cert_load(bundle.error());
  }
  std::string dirs =
      env_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) {
      end = dirs.size();
    }
    std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) {
      continue;
    }
    std::unique_ptr<DIR, DirClose> handle(::opendir(dir.c_str()));
    if (!handle) {
      // OpenSSL passes over directories that are not there.
      if (errno == ENOENT || errno == ENOTDIR) {
        continue;
      }
      fatal_cert_load(errno);
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(handle.get())) {
      if (is_hashed_cert_name(entry->d_name)) {
        names.emplace_back(entry->d_name);
      }
    }
    for (const std::string& name : names) {
      std::string path = dir;
      path += '/';
      path += name;
      std::expected<std::string, int> text = read_whole_file(path);
      if (!text) {
        // An entry that vanished or dangles is no certificate; OpenSSL
        // passes over it too.
        if (text.error() == ENOENT) {
          continue;
        }
        fatal_cert_load(text.error());
      }
      collect_certificates(*text, out.get(), count);
    }
  }
  if (count == 0) {
    fatal("no CA certificates found");
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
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

}  // namespace

std::unexpected<Error> json_rpc_failure(std::string message) {
  return std::unexpected(
      Error(Error::Kind::JsonRpc, tarnvik::Error(std::move(message))));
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
      std::string(kind_name(kind_)) + "(" +
      json_quote::quoted(cause_.message(), json_quote::Form::debug);
  for (const std::string& cause : cause_.causes()) {
    out += ", caused by " + json_quote::quoted(cause, json_quote::Form::debug);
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
    trust_anchors = load_platform_certs();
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
                        R"(,"method":)" +
                        json_quote::quoted(method, json_quote::Form::json) +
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
