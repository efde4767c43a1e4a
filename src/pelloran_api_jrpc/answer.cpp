#include "pelloran_api_jrpc/answer.hpp"

#include <simdjson.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "pelloran_api_jrpc/json_skip.hpp"

namespace tarnvik::pelloran_api_jrpc {
namespace {

namespace od = simdjson::ondemand;

std::unexpected<tarnvik::Error> invalid_response(std::string_view what) {
  return json_rpc_failure("Invalid response: " + std::string(what));
}

std::unexpected<tarnvik::Error> invalid_json(simdjson::error_code error) {
  return invalid_response(simdjson::error_message(error));
}

// Whether `value` has the type `wanted`; a value of another type is read
// through. `depth` is its nesting, the answer object being 1.
simdjson::error_code expect_type(od::value value, od::json_type wanted,
                                 int depth, bool& matched) {
  od::json_type type;
  if (simdjson::error_code error = value.type().get(type)) {
    return error;
  }
  matched = type == wanted;
  return matched ? simdjson::SUCCESS : skip_value(value, depth);
}

// The text of `value` when it is a string; other values are read through.
simdjson::error_code read_string(od::value value, int depth,
                                 std::optional<std::string_view>& text) {
  bool is_string = false;
  if (simdjson::error_code error =
          expect_type(value, od::json_type::string, depth, is_string)) {
    return error;
  }
  if (!is_string) {
    return simdjson::SUCCESS;
  }
  std::string_view got;
  if (simdjson::error_code error = value.get_string().get(got)) {
    return error;
  }
  text = got;
  return simdjson::SUCCESS;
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
  return skip_value(value, 2);
}

// The "error" member as read: code and message when it is a well-formed
// error object (the first of each counts).
struct AnswerError {
  bool present = false;
  std::optional<std::int64_t> code;
  std::optional<std::string> message;
};

simdjson::error_code read_error_code(od::value value,
                                     AnswerError& error_member) {
  bool is_number = false;
  if (simdjson::error_code error =
          expect_type(value, od::json_type::number, 3, is_number)) {
    return error;
  }
  if (!is_number) {
    return simdjson::SUCCESS;
  }
  od::number number;
  if (simdjson::error_code error = value.get_number().get(number)) {
    return error;
  }
  if (number.is_int64()) {
    error_member.code = number.get_int64();
  }
  return simdjson::SUCCESS;
}

simdjson::error_code read_error_message(od::value value,
                                        AnswerError& error_member) {
  std::optional<std::string_view> text;
  if (simdjson::error_code error = read_string(value, 3, text)) {
    return error;
  }
  if (text) {
    error_member.message.emplace(*text);
  }
  return simdjson::SUCCESS;
}

simdjson::error_code read_error(od::value value, AnswerError& error_member) {
  error_member.present = true;
  bool is_object = false;
  if (simdjson::error_code error =
          expect_type(value, od::json_type::object, 2, is_object)) {
    return error;
  }
  if (!is_object) {
    return simdjson::SUCCESS;
  }
  od::object object;
  if (simdjson::error_code error = value.get_object().get(object)) {
    return error;
  }
  bool code_seen = false;
  bool message_seen = false;
  return for_each_member(object, [&](std::string_view key, od::value item) {
    if (key == "code" && !code_seen) {
      code_seen = true;
      return read_error_code(item, error_member);
    }
    if (key == "message" && !message_seen) {
      message_seen = true;
      return read_error_message(item, error_member);
    }
    return skip_value(item, 3);
  });
}

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// What the members of an answer said, as read; the first of each counts.
struct Envelope {
  std::optional<std::string> duplicate;
  bool version_seen = false;
  bool version_ok = false;
  AnswerId id;
  AnswerError error_member;
  bool result_seen = false;
  // Where the "result" value's text lies in the body.
  std::size_t result_start = 0;
  std::size_t result_end = 0;
  // Reads the "result" value in place instead; set by read_answer().
  const std::function<bool(od::value)>* read_result = nullptr;
};

simdjson::error_code read_version(od::value value, Envelope& envelope) {
  envelope.version_seen = true;
  std::optional<std::string_view> text;
  if (simdjson::error_code error = read_string(value, 2, text)) {
    return error;
  }
  envelope.version_ok = text == "2.0";
  return simdjson::SUCCESS;
}

// The text runs from the value's first character to the token after it,
// less the white space between: a scalar is one token, a list or an object
// ends where the reading stopped.
simdjson::error_code read_result(od::value value, od::document& document,
                                 std::string_view body, Envelope& envelope) {
  envelope.result_seen = true;
  if (envelope.read_result != nullptr) {
    // Any error ends the pass; which one does not matter.
    return (*envelope.read_result)(value) ? simdjson::SUCCESS
                                          : simdjson::INCORRECT_TYPE;
  }
  std::string_view token = value.raw_json_token();
  od::json_type type;
  if (simdjson::error_code error = value.type().get(type)) {
    return error;
  }
  if (simdjson::error_code error = skip_value(value, 2)) {
    return error;
  }
  const char* end = token.data() + token.size();
  if (type == od::json_type::array || type == od::json_type::object) {
    if (simdjson::error_code error = document.current_location().get(end)) {
      return error;
    }
  }
  envelope.result_start = static_cast<std::size_t>(token.data() - body.data());
  envelope.result_end = static_cast<std::size_t>(end - body.data());
  while (envelope.result_end > envelope.result_start &&
         is_json_space(body[envelope.result_end - 1])) {
    --envelope.result_end;
  }
  return simdjson::SUCCESS;
}

simdjson::error_code read_member(std::string_view key, od::value value,
                                 od::document& document, std::string_view body,
                                 Envelope& envelope) {
  bool seen = key == "jsonrpc"  ? envelope.version_seen
              : key == "id"     ? envelope.id.present
              : key == "result" ? envelope.result_seen
              : key == "error"  ? envelope.error_member.present
                                : false;
  // A repeated member is only read through; the first one counts.
  if (seen) {
    if (!envelope.duplicate) {
      envelope.duplicate.emplace(key);
    }
    return skip_value(value, 2);
  }
  if (key == "jsonrpc") {
    return read_version(value, envelope);
  }
  if (key == "id") {
    return read_id(value, envelope.id);
  }
  if (key == "error") {
    return read_error(value, envelope.error_member);
  }
  if (key == "result") {
    return read_result(value, document, body, envelope);
  }
  return skip_value(value, 2);
}

// Starts the reading; only an object can be an answer.
Result<void> parse(od::parser& parser, od::document& document,
                   std::string& body) {
  // The parser reads a little past the end; the body's own spare capacity
  // usually covers that.
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  if (simdjson::error_code error =
          parser.iterate(simdjson::padded_string_view(body)).get(document)) {
    return invalid_json(error);
  }
  od::json_type root_type;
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
    return invalid_response("not a JSON object");
  }
  return {};
}

// Reads every member, and makes sure nothing follows the object.
simdjson::error_code collect(od::document& document, std::string_view body,
                             Envelope& envelope) {
  od::object object;
  if (simdjson::error_code error = document.get_object().get(object)) {
    return error;
  }
  if (simdjson::error_code error =
          for_each_member(object, [&](std::string_view key, od::value value) {
            return read_member(key, value, document, body, envelope);
          })) {
    return error;
  }
  if (document.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    return simdjson::TRAILING_CONTENT;
  }
  return simdjson::SUCCESS;
}

Result<void> check_id(const AnswerId& id, std::uint64_t request_id) {
  if (!id.present) {
    return invalid_response("no \"id\"");
  }
  if (!id.text) {
    return invalid_response("\"id\" is not an integer");
  }
  if (*id.text != std::to_string(request_id)) {
    return invalid_response("id " + *id.text + " does not match request id " +
                            std::to_string(request_id));
  }
  return {};
}

// The JSON-RPC rules, in the order their faults are reported.
Result<void> check(const Envelope& envelope, std::uint64_t request_id) {
  if (envelope.duplicate) {
    return invalid_response("duplicate member `" + *envelope.duplicate + "`");
  }
  if (!envelope.version_ok) {
    return invalid_response(R"("jsonrpc" is not "2.0")");
  }
  const AnswerError& error_member = envelope.error_member;
  if (envelope.result_seen && error_member.present) {
    return invalid_response("both \"result\" and \"error\" present");
  }
  if (!envelope.result_seen && !error_member.present) {
    return invalid_response("neither \"result\" nor \"error\" present");
  }
  // A server that could not read the request answers with a null id; its
  // error says more than the id would.
  if (!(error_member.present && envelope.id.null)) {
    Result<void> id = check_id(envelope.id, request_id);
    if (!id) {
      return id;
    }
  }
  if (error_member.present) {
    if (!error_member.code || !error_member.message) {
      return invalid_response("malformed \"error\" object");
    }
    return json_rpc_failure("Server returned error " +
                            std::to_string(*error_member.code) + ": " +
                            *error_member.message);
  }
  return {};
}

// Whether more than white space follows the object `body` starts with.
// On-Demand reports such a body as one that ended early, which it did not.
bool text_after_object(std::string_view body) {
  std::size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || body[start] != '{') {
    return false;
  }
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < body.size(); ++i) {
    char c = body[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return body.find_first_not_of(" \t\r\n", i + 1) != std::string_view::npos;
    }
  }
  return false;
}

// Cut in place: no second buffer of the answer's size.
std::string cut(std::string body, const Envelope& envelope) {
  body.erase(envelope.result_end);
  body.erase(0, envelope.result_start);
  return body;
}

}  // namespace

Result<std::string> check_answer(std::string body, std::uint64_t request_id) {
  od::parser parser;
  od::document document;
  Result<void> parsed = parse(parser, document, body);
  if (!parsed) {
    return std::unexpected(std::move(parsed).error());
  }
  Envelope envelope;
  if (simdjson::error_code error = collect(document, body, envelope)) {
    if (text_after_object(body)) {
      return invalid_response("trailing text after the answer");
    }
    return invalid_json(error);
  }
  Result<void> checked = check(envelope, request_id);
  if (!checked) {
    return std::unexpected(std::move(checked).error());
  }
  return cut(std::move(body), envelope);
}

bool read_answer(std::string& body, std::uint64_t request_id,
                 const std::function<bool(od::value)>& read_result) {
  od::parser parser;
  od::document document;
  if (!parse(parser, document, body)) {
    return false;
  }
  Envelope envelope;
  envelope.read_result = &read_result;
  return collect(document, body, envelope) == simdjson::SUCCESS &&
         envelope.result_seen && check(envelope, request_id).has_value();
}

}  // namespace tarnvik::pelloran_api_jrpc
