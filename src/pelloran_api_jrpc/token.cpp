#include "pelloran_api_jrpc/token.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <climits>
#include <cstddef>

#include "util/json_quote.hpp"

namespace tarnvik::pelloran_api_jrpc {
namespace {

// EVP_EncodeBlock takes an int length; whole groups of three bytes per piece
// keep the padding to the very end.
constexpr std::size_t kPiece = std::size_t{3} << 20;

Error invalid_key() {
  return signing_key_error(tarnvik::Error("Invalid Length"));
}

}  // namespace

std::string base64url(std::string_view bytes) {
  // Room for the padded text and the NUL that EVP_EncodeBlock adds.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  std::size_t length = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    std::size_t size = std::min(kPiece, bytes.size() - at);
    int written = EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data() + length),
        reinterpret_cast<const unsigned char*>(bytes.data() + at),
        static_cast<int>(size));
    length += static_cast<std::size_t>(written);
  }
  out.resize(length);
  // The URL-safe alphabet differs in two characters and has no padding.
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  out.erase(out.find_last_not_of('=') + 1);
  return out;
}

std::expected<std::string, Error> make_token(std::string_view signing_key,
                                             std::string_view teamspace_id) {
  std::string signing_input =
      base64url(R"({"alg":"HS256"})") + "." +
      base64url(R"({"public_teamspace_id":)" +
                json_quote::quoted(teamspace_id, json_quote::Form::json) + "}");
  if (signing_key.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(invalid_key());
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
    return std::unexpected(invalid_key());
  }
  std::string signature =
      base64url(std::string_view(reinterpret_cast<const char*>(mac), mac_size));
  OPENSSL_cleanse(mac, sizeof mac);
  return signing_input + "." + signature;
}

}  // namespace tarnvik::pelloran_api_jrpc
