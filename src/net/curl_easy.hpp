#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

// The one libcurl set-up of the tool: handle ownership, the global set-up,
// and every option a handle gets, so that each user (the service client,
// --verify-url, the Sentry sender) has the same time-outs, trust, proxy
// rule and stop check. No other file sets a libcurl option.
namespace tarnvik::curl_easy {

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;
using Headers = std::unique_ptr<curl_slist, SlistFree>;

// libcurl's global set-up, once per process, before the first handle.
void global_init();

// A fresh handle after global_init(); null when libcurl cannot make one.
Easy make_easy();

// Appends `line` to `headers`. False (and `headers` unchanged) when out of
// memory.
bool add_header(Headers& headers, const char* line);

// Where a handle connects. `direct`: straight to the URL's host, whatever
// http_proxy, https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, no_proxy and
// NO_PROXY say. `environment`: through the proxy those variables name for
// the URL's scheme, as libcurl reads them (http_proxy in lower case only;
// HTTP_PROXY is never read).
enum class Proxy { direct, environment };

// Answer bytes as libcurl hands them over; taking fewer than given stops
// the transfer.
using Sink = std::size_t (*)(char* data, std::size_t size, std::size_t count,
                             void* user);

// What stays the same for every transfer of a handle.
struct Settings {
  std::string url;  // Absolute http or https URL; libcurl copies it.
  Proxy proxy = Proxy::direct;
  // Kept by the caller for as long as the handle lives.
  const curl_slist* headers = nullptr;
  // For https: trust these anchors (PEM) alone, read once when the user
  // was set up; no compiled-in bundle or path. Copied.
  std::string_view anchors;
  // Sent as basic authentication when either is not empty; copied.
  std::string_view username;
  std::string_view password;
  // Zero: no limit of its own beyond the transfer's time-out.
  std::chrono::milliseconds connect_timeout{0};
  // Zero: no limit announced to libcurl (the sink may have its own).
  std::size_t max_body = 0;
  // Zero: libcurl's 16 KiB.
  long receive_buffer = 0;
  // The target is sent as written, without squashing "/../" or "/./".
  bool path_as_is = false;
  // Cuts a transfer short once set (libcurl asks at least once a second);
  // null: once a stop signal has come.
  const std::atomic<bool>* stop = nullptr;
};

// Gives `easy` every option of `settings` and what all users share: http
// and https only, HTTP/1.1, no redirects, no signals, TLS 1.2 or later with
// the peer and its host name verified, idle connections reused for up to
// 90 s. Error "libcurl refused a setting", caused by the option's name and
// libcurl's reason, for the first option libcurl refuses.
Result<void> set_up(CURL* easy, const Settings& settings);

// One transfer over a set-up handle: what it sends, where the answer goes
// and how long it may take. The handle points at none of it once perform()
// returns.
struct Exchange {
  const std::string* post_body = nullptr;  // Null: a GET.
  Sink sink = nullptr;
  void* sink_data = nullptr;
  std::chrono::milliseconds timeout{0};
};

// How a transfer ended: libcurl's code, the answer's HTTP status (0 when no
// answer came), and libcurl's most detailed text for a code that is not
// CURLE_OK.
struct Outcome {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string error_text;
};

// Performs `exchange` on `easy`. Error: as set_up(), when libcurl refuses
// one of the transfer's options; nothing was sent then.
Result<Outcome> perform(CURL* easy, const Exchange& exchange);

}  // namespace tarnvik::curl_easy
