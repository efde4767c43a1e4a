#include "net/curl_easy.hpp"

#include <openssl/crypto.h>

#include <mutex>

namespace tarnvik::curl_easy {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No OpenSSL clean-up at exit: a transfer still running when the
    // process ends (a Sentry event) must not find the library torn down
    // under it. Only the first initialisation can say so.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

bool trust_only(CURL* easy, const std::string& anchors) {
  curl_blob blob{};
  blob.data = const_cast<char*>(anchors.data());
  blob.len = anchors.size();
  blob.flags = CURL_BLOB_COPY;
  return curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_CAINFO,
                          static_cast<const char*>(nullptr)) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_CAPATH,
                          static_cast<const char*>(nullptr)) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
}

}  // namespace tarnvik::curl_easy
