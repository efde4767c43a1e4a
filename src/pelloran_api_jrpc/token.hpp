#pragma once

#include <string>
#include <string_view>

#include "pelloran_api_jrpc/client.hpp"

// The service's access token: a JWS compact serialisation signed with HS256.
namespace tarnvik::pelloran_api_jrpc {

// `bytes` in base64url without padding.
std::string base64url(std::string_view bytes);

// The token over {"alg":"HS256"} and {"public_teamspace_id":<teamspace_id>},
// signed with the key's raw bytes. A SigningKey error if HMAC refuses
// the key. The result is a credential, never to be logged.
std::expected<std::string, Error> make_token(std::string_view signing_key,
                                             std::string_view teamspace_id);

}  // namespace tarnvik::pelloran_api_jrpc
