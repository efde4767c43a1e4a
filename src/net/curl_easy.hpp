#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

// What every libcurl user of the tool shares: handle ownership, the one
// global set-up, and trust limited to the anchors read at start-up.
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

// Peer and host verification against `anchors` (PEM) only: no compiled-in
// bundle or path. False when libcurl refuses a setting.
bool trust_only(CURL* easy, const std::string& anchors);

}  // namespace tarnvik::curl_easy
