#pragma once

#include <simdjson.h>

#include <cstdint>
#include <functional>
#include <string>

#include "pelloran_api_jrpc/client.hpp"

// The JSON-RPC 2.0 checks of an answer body.
namespace tarnvik::pelloran_api_jrpc {

// Checks a JSON-RPC 2.0 answer body to the request `request_id` and returns
// the JSON text of its "result" member: the whole body must be valid JSON, an
// object with "jsonrpc" "2.0", the request's id and exactly one of "result"
// and "error", no member twice. A service error is reported with its code
// and message. Takes the body so that the result can be cut out of it.
Result<std::string> check_answer(std::string body, std::uint64_t request_id);

// The common case in one pass: the answer is read as check_answer() reads
// it, except that `read_result` reads the "result" value where it lies,
// with no copy of its text. True only when every check passes and
// `read_result` took the value; on false nothing is known, and
// check_answer() says what is wrong.
bool read_answer(
    std::string& body, std::uint64_t request_id,
    const std::function<bool(simdjson::ondemand::value)>& read_result);

}  // namespace tarnvik::pelloran_api_jrpc
