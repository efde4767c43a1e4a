/*
 * Configures libcurl handles and runs transfers over them. A handle comes from make_easy, gets its
 * lasting options once from set_up, and then goes through perform for each exchange, which adds
 * the body, sink and time-out and afterwards clears its pointers to the body, the sink's data and
 * the error buffer. Both collect refusals through Options, so a rejected setting comes back as an
 * error before anything is sent. Transfers poll a stop flag or the process's stop signal through
 * stop_asked.
 */
#include "net/curl_easy.hpp"

#include <openssl/crypto.h>

#include <mutex>
#include <optional>

#include "util/signals.hpp"

namespace tarnvik::curl_easy {
namespace {

constexpr long kIdleConnectionSeconds = 90;

// libcurl asks at least once a second, waiting or not.
int stop_asked(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK, which
  // perform reports as the outcome's code, not as an Error.
  const auto* stop = static_cast<const std::atomic<bool>*>(flag);
  bool asked = stop != nullptr ? stop->load() : signals::stop_requested();
  return asked ? 1 : 0;
}

// Sets options one after the other and keeps the first refusal.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}

  // curl_easy_setopt is variadic and converts nothing, so the value must already have the type
  // libcurl reads for that option: hence 1L rather than 1, and the casts to long and curl_off_t at
  // the calls. After a refusal the remaining calls do nothing.
  template <typename Value>
  void set(CURLoption option, Value value) {
    if (refused_) {
      return;
    }
    CURLcode code = curl_easy_setopt(easy_, option, value);
    if (code != CURLE_OK) {
      const curl_easyoption* known = curl_easy_option_by_id(option);
      std::string name = known != nullptr
                             ? std::string("CURLOPT_") + known->name
                             : "option " + std::to_string(option);
      refused_ = Error("libcurl refused a setting",
                       Error(name + ": " + curl_easy_strerror(code)));
    }
  }

  // Callable only on an rvalue, because it moves the stored error out.
  Result<void> result() && {
    if (refused_) {
      return std::unexpected(std::move(*refused_));
    }
    return {};
  }

 private:
  CURL* easy_;
  std::optional<Error> refused_;
};

void set_trust(Options& options, std::string_view anchors) {
  options.set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  options.set(CURLOPT_SSL_VERIFYPEER, 1L);
  options.set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Null clears the default bundle and directory, so that the blob below is the one source of
  // anchors.
  options.set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  options.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  if (!anchors.empty()) {
    curl_blob blob{};
    blob.data = const_cast<char*>(anchors.data());
    blob.len = anchors.size();
    // libcurl takes its own copy, so the anchors need not outlive this call, and the const_cast
    // above leads to no write.
    blob.flags = CURL_BLOB_COPY;
    options.set(CURLOPT_CAINFO_BLOB, &blob);
  }
}

}  // namespace

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No OpenSSL clean-up at exit: a transfer still running when the
    // process ends (a Sentry event) must not find the library torn down
    // under it. Only the first initialisation can say so.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    // Must come after the OpenSSL call, since curl_global_init may initialise OpenSSL itself.
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

Easy make_easy() {
  global_init();
  return Easy(curl_easy_init());
}

bool add_header(Headers& headers, const char* line) {
  // The list's head may come back unchanged, so it is handed over rather
  // than reset onto itself.
  curl_slist* head = headers.release();
  curl_slist* grown = curl_slist_append(head, line);
  if (grown == nullptr) {
    // A failed append leaves the old list intact, so ownership of it goes back to the caller.
    headers.reset(head);
    return false;
  }
  headers.reset(grown);
  return true;
}

Result<void> set_up(CURL* easy, const Settings& settings) {
  Options options(easy);
  options.set(CURLOPT_URL, settings.url.c_str());
  options.set(CURLOPT_PROTOCOLS_STR, "http,https");
  options.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  options.set(CURLOPT_HTTPGET, 1L);
  if (settings.proxy == Proxy::direct) {
    // An empty proxy turns off the variables too.
    options.set(CURLOPT_PROXY, "");
    options.set(CURLOPT_NOPROXY, "*");
  }
  // A 3xx answer therefore ends the transfer and reaches the caller as its status.
  options.set(CURLOPT_FOLLOWLOCATION, 0L);
  options.set(CURLOPT_PATH_AS_IS, settings.path_as_is ? 1L : 0L);
  options.set(CURLOPT_HTTPHEADER, settings.headers);
  if (!settings.username.empty() || !settings.password.empty()) {
    options.set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    // A string_view need not end in a NUL, hence the temporary string; it lives until the call
    // ends, and libcurl copies it.
    options.set(CURLOPT_USERNAME, std::string(settings.username).c_str());
    options.set(CURLOPT_PASSWORD, std::string(settings.password).c_str());
  }
  // Signals cannot carry time-outs in a threaded process.
  options.set(CURLOPT_NOSIGNAL, 1L);
  options.set(CURLOPT_CONNECTTIMEOUT_MS,
              static_cast<long>(settings.connect_timeout.count()));
  if (settings.max_body > 0) {
    options.set(CURLOPT_MAXFILESIZE_LARGE,
                static_cast<curl_off_t>(settings.max_body));
  }
  if (settings.receive_buffer > 0) {
    options.set(CURLOPT_BUFFERSIZE, settings.receive_buffer);
  }
  options.set(CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  // The progress callback runs only with this at 0; without it neither the stop flag nor a signal
  // would cut a transfer short.
  options.set(CURLOPT_NOPROGRESS, 0L);
  options.set(CURLOPT_XFERINFOFUNCTION, &stop_asked);
  options.set(CURLOPT_XFERINFODATA,
              const_cast<std::atomic<bool>*>(settings.stop));
  set_trust(options, settings.anchors);
  return std::move(options).result();
}

Result<Outcome> perform(CURL* easy, const Exchange& exchange) {
  char error_text[CURL_ERROR_SIZE] = {};
  Options options(easy);
  if (exchange.post_body) {
    // Setting the fields turns the request into a POST. libcurl does not copy them, so the body
    // must stay unchanged until the transfer is over; the explicit size lets it contain NUL bytes.
    options.set(CURLOPT_POSTFIELDS, exchange.post_body->c_str());
    options.set(CURLOPT_POSTFIELDSIZE_LARGE,
                static_cast<curl_off_t>(exchange.post_body->size()));
  }
  options.set(CURLOPT_WRITEFUNCTION, exchange.sink);
  options.set(CURLOPT_WRITEDATA, exchange.sink_data);
  options.set(CURLOPT_ERRORBUFFER, static_cast<char*>(error_text));
  options.set(CURLOPT_TIMEOUT_MS, static_cast<long>(exchange.timeout.count()));
  Result<void> ready = std::move(options).result();
  Outcome outcome;
  if (ready) {
    // An HTTP error is not a failure here: a 404 gives CURLE_OK with status 404, so callers must
    // check both.
    outcome.code = curl_easy_perform(easy);
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &outcome.status) !=
        CURLE_OK) {
      outcome.status = 0;
    }
    if (outcome.code != CURLE_OK) {
      // The buffer stays empty when libcurl has no detail to add; the generic text for the code
      // then stands in.
      outcome.error_text =
          error_text[0] != '\0' ? error_text : curl_easy_strerror(outcome.code);
    }
  }
  // Nothing may point into this call's frame or the caller's once it
  // returns.
  Options cleared(easy);
  if (exchange.post_body) {
    cleared.set(CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
  }
  cleared.set(CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  cleared.set(CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  Result<void> done = std::move(cleared).result();
  if (!ready) {
    return std::unexpected(std::move(ready).error());
  }
  if (!done) {
    return std::unexpected(std::move(done).error());
  }
  return outcome;
}

}  // namespace tarnvik::curl_easy
