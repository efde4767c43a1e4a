#pragma once

#include <cstdint>
#include <string>

#include "pelloran_api_jrpc/client.hpp"

// The JSON-RPC 2.0 checks of an answer body.
namespace tarnvik::pelloran_api_jrpc {

// Checks a JSON-RPC 2.0 answer body to the request `request_id` and returns
// the JSON text of its "result" member: the whole body must be valid JSON, an
// object with "jsonrpc" "2.0", the request's id and exactly one of "result"
// and "error", no member twice. A service error is reported with its code
// and message. Takes the body so that the result can be cut out of it.
CallResult<std::string> check_answer(std::string body,
                                     std::uint64_t request_id);

}  // namespace tarnvik::pelloran_api_jrpc
