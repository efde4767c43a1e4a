#include "pelloran_api_jrpc/answer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/rpc_server.hpp"

namespace tarnvik::pelloran_api_jrpc {
namespace {

using test::RecordedRequest;
using test::RpcServer;
using test::ScriptedAnswer;

// `failure` is a well-formed JSON body that breaks a rule of the envelope or carries a server
// error; `not_json` is a body refused for its syntax, with the exact wording of the fault left
// open.
enum class Outcome { result, failure, not_json };

// One answer body and what comes of it. "$id" stands for the request's id,
// in the body and in the expected text.
struct EnvelopeCase {
  std::string body;
  Outcome outcome;
  // The result text, or the failure's message after "JsonRpc failure: ";
  // empty for a body that is not JSON.
  std::string expected;
};

// The search goes on behind the inserted id, so replaced text is not scanned again. What follows
// the mark is ignored: with id 3, `$ide` becomes `3e`, a number with a broken exponent, and a
// quoted `$id` becomes the string "3".
std::string with_id(std::string text, std::string_view id) {
  for (std::size_t at = text.find("$id"); at != std::string::npos;
       at = text.find("$id", at + id.size())) {
    text.replace(at, 3, id);
  }
  return text;
}

const std::vector<EnvelopeCase>& envelope_cases() {
  const std::string deep_list = std::string(1100, '[') + std::string(1100, ']');
  // clang-format off
  static const std::vector<EnvelopeCase> cases = {
      {R"({"jsonrpc":"2.0","id":$id,"result":null})", Outcome::result, "null"},
      {"{\"result\":\n -0 \n,\"id\":$id,\"jsonrpc\":\"2.0\"}", Outcome::result, "-0"},
      {R"({"jsonrpc":"2.0","id":$id,"result":"a\"},b"})", Outcome::result, R"("a\"},b")"},
      {"{\"jsonrpc\":\"2.0\",\"id\":$id,\"result\":[1,{\"b\":[2.5e3]}]\t}", Outcome::result,
       R"([1,{"b":[2.5e3]}])"},
      // The member's own text, white space inside included, none around it.
      {"{\"result\" : { \"Ok\" : [ ] , \"x\":1 } ,\"jsonrpc\":\"2.0\",\"extra\":true,\"id\":$id}",
       Outcome::result, R"({ "Ok" : [ ] , "x":1 })"},
      // Names are compared unescaped, as JSON defines them.
      {R"({"jsonrpc":"2.0","id":$id,"res\u0075lt":{"Ok":[]}})", Outcome::result, R"({"Ok":[]})"},
      {R"({"jsonrpc":"2.0","id":$id,"result":1,"r\u0065sult":2})", Outcome::failure,
       "Invalid response: duplicate member `result`"},
      {R"({"jsonrpc":"2.0","id":$id,"result":{"Ok":[]},"result":{"Ok":[]}})", Outcome::failure,
       "Invalid response: duplicate member `result`"},
      {R"({"jsonrpc":"2.0","id":$id,"jsonrpc":"2.0","result":1})", Outcome::failure,
       "Invalid response: duplicate member `jsonrpc`"},
      {R"({"jsonrpc":"2.0","id":$id,"id":$id,"result":1})", Outcome::failure,
       "Invalid response: duplicate member `id`"},
      {R"({"jsonrpc":2.0,"id":$id,"result":1})", Outcome::failure,
       R"(Invalid response: "jsonrpc" is not "2.0")"},
      {R"({"jsonrpc":"1.0","id":$id,"result":{"Ok":[]}})", Outcome::failure,
       R"(Invalid response: "jsonrpc" is not "2.0")"},
      {R"({"id":$id,"result":1})", Outcome::failure,
       R"(Invalid response: "jsonrpc" is not "2.0")"},
      {R"({"jsonrpc":"2.0","id":$id,"result":{"Ok":[]},"error":{"code":1,"message":"x"}})",
       Outcome::failure, R"(Invalid response: both "result" and "error" present)"},
      {R"({"jsonrpc":"2.0","id":$id})", Outcome::failure,
       R"(Invalid response: neither "result" nor "error" present)"},
      {R"({"jsonrpc":"2.0","result":{"Ok":[]}})", Outcome::failure,
       R"(Invalid response: no "id")"},
      {R"({"jsonrpc":"2.0","id":"$id","result":{"Ok":[]}})", Outcome::failure,
       R"(Invalid response: "id" is not an integer)"},
      {R"({"jsonrpc":"2.0","id":3.0,"result":1})", Outcome::failure,
       R"(Invalid response: "id" is not an integer)"},
      {R"({"jsonrpc":"2.0","id":null,"result":1})", Outcome::failure,
       R"(Invalid response: "id" is not an integer)"},
      {R"({"jsonrpc":"2.0","id":7,"result":{"Ok":[]}})", Outcome::failure,
       "Invalid response: id 7 does not match request id $id"},
      {R"({"jsonrpc":"2.0","id":-3,"result":1})", Outcome::failure,
       "Invalid response: id -3 does not match request id $id"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"result":1})", Outcome::failure,
       "Invalid response: id 18446744073709551615 does not match request id $id"},
      {R"({"jsonrpc":"2.0","id":$id,"error":{"code":-32601,"message":"Method not found"}})",
       Outcome::failure, "Server returned error -32601: Method not found"},
      {R"({"jsonrpc":"2.0","id":$id,"error":{"message":"m","code":-32000,"data":[1]}})",
       Outcome::failure, "Server returned error -32000: m"},
      // A server that could not read the request answers with a null id.
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})",
       Outcome::failure, "Server returned error -32700: Parse error"},
      {R"({"jsonrpc":"2.0","id":$id,"error":{"code":1.5,"message":"m"}})", Outcome::failure,
       R"(Invalid response: malformed "error" object)"},
      {R"({"jsonrpc":"2.0","id":$id,"error":{"code":9223372036854775808,"message":"m"}})",
       Outcome::failure, R"(Invalid response: malformed "error" object)"},
      {R"({"jsonrpc":"2.0","id":$id,"error":{"code":1}})", Outcome::failure,
       R"(Invalid response: malformed "error" object)"},
      {R"({"jsonrpc":"2.0","id":$id,"error":"boom"})", Outcome::failure,
       R"(Invalid response: malformed "error" object)"},
      {R"("not an answer")", Outcome::failure, "Invalid response: not a JSON object"},
      {"[1,2]", Outcome::failure, "Invalid response: not a JSON object"},
      // Right but for one fault of JSON syntax: wherever it is, the answer
      // fails as not being JSON.
      {R"({"jsonrpc":"2.0","id":$id,"result":{"Ok":[tru]}})", Outcome::not_json, ""},
      {R"({"jsonrpc":"2.0","id":$id,"result":{"Ok":[nul]}})", Outcome::not_json, ""},
      {R"({"jsonrpc":"2.0","id":$id,"result":[1.]})", Outcome::not_json, ""},
      {R"({"jsonrpc":"2.0","id":$id,"result":["\x"]})", Outcome::not_json, ""},
      {R"({"jsonrpc":"2.0","id":$id,"result":["\ud800"]})", Outcome::not_json, ""},
      {R"({"jsonrpc":"2.0","id":$id,"result":[1}})", Outcome::not_json, ""},
      {R"({"jsonrpc":"2.0","id":$id,"result":{"a":1,}})", Outcome::not_json, ""},
      {R"({"jsonrpc":"2.0","id":$id,"result":[1 2]})", Outcome::not_json, ""},
      {"{\"jsonrpc\":\"2.0\",\"id\":$id,\"result\":\"a\x01b\"}", Outcome::not_json, ""},
      {"{\"jsonrpc\":\"2.0\",\"id\":$id,\"result\":\"\xff\"}", Outcome::not_json, ""},
      {R"({"jsonrpc":"2.0","id":$id,"extra":[fals],"result":[]})", Outcome::not_json, ""},
      {R"({"jsonrpc":"2.0","id":$id,"extra":123456789012345678901234567890,"result":[]})",
       Outcome::not_json, ""},
      {R"({"jsonrpc":"2.0","id":$id,"extra":)" + deep_list + R"(,"result":[]})",
       Outcome::not_json, ""},
      {R"({"jsonrpc":"2.0","id":$id,"result":[],"result":[01]})", Outcome::not_json, ""},
      {R"({"jsonrpc":"2.0","id":$id,"error":{"code":1,"message":"m","data":{"a":-}}})",
       Outcome::not_json, ""},
      {R"({"jsonrpc":"2.0","id":$ide,"result":[]})", Outcome::not_json, ""},
      {R"({"jsonrpc":"2.0" "id":$id,"result":[]})", Outcome::not_json, ""},
      // Whole, then more: said as such, not as an answer that ended early.
      {R"({"jsonrpc":"2.0","id":$id,"result":[]} {})", Outcome::failure,
       "Invalid response: trailing text after the answer"},
      {R"({"jsonrpc":"2.0","id":$id,"result":[]}})", Outcome::failure,
       "Invalid response: trailing text after the answer"},
      {R"({"jsonrpc":"2.0","id":$id,"result":"}"} x)", Outcome::failure,
       "Invalid response: trailing text after the answer"},
      {"{\"jsonrpc\":\"2.0\",\"id\":$id,\"result\":[\"\\\"]\"]}\n\t", Outcome::result,
       R"(["\"]"])"},
      {R"({"jsonrpc":"2.0","id":$id,"result":[])", Outcome::not_json, ""},
      {R"({"jsonrpc":"2.0","id":$id,"result":"open})", Outcome::not_json, ""},
      {R"({"jsonrpc":"2.0","id":)", Outcome::not_json, ""},
      {"", Outcome::not_json, ""},
  };
  // clang-format on
  return cases;
}

// The ASSERT lines leave only this helper when they fail, so the calling test goes on with its
// next step.
void expect_outcome(const Result<std::string>& result, const EnvelopeCase& c,
                    std::string_view id) {
  ASSERT_EQ(result.has_value(), c.outcome == Outcome::result)
      << (result ? *result : result.error().message());
  if (result) {
    EXPECT_EQ(*result, c.expected);
    return;
  }
  std::string message = result.error().message();
  // The report shows the client's own text again as the one cause.
  ASSERT_EQ(result.error().causes().size(), 1u);
  // The message is the prefix followed by the cause, so both must agree; index 0 is there because
  // the count was asserted just before.
  EXPECT_EQ(message, "JsonRpc failure: " + result.error().causes()[0]);
  if (c.outcome == Outcome::failure) {
    // The id matters for texts that name it: body id 7 with request id 3 expects "id 7 does not
    // match request id 3".
    EXPECT_EQ(message, "JsonRpc failure: " + with_id(c.expected, id));
    return;
  }
  // Only the prefix is fixed for a syntax fault, and the case's empty `expected` is not looked at.
  EXPECT_TRUE(message.starts_with("JsonRpc failure: Invalid response: "))
      << message;
  // The fault found is the syntax, not one of the answer's own checks.
  for (std::string_view check :
       {"duplicate", "jsonrpc", "\"id\"", "does not match", "present",
        "error\" object", "Server returned", "not a JSON object"}) {
    // The search is case-sensitive, so "JsonRpc" in the prefix does not count as "jsonrpc".
    EXPECT_EQ(message.find(check), std::string::npos) << message;
  }
}

TEST(CheckAnswer, ChecksTheEnvelopeAndCutsOutTheResult) {
  for (const EnvelopeCase& c : envelope_cases()) {
    std::string body = with_id(c.body, "3");
    // The trace is cut because the deep-list body runs past 2200 characters.
    SCOPED_TRACE(body.substr(0, 120));
    expect_outcome(check_answer(body, 3), c, "3");
  }
}

// The same bodies from a server: the client gives the same outcome and
// stays usable after a failure.
TEST(PelloranApiRpcClient, ChecksTheAnswerEnvelope) {
  RpcServer server;
  for (const EnvelopeCase& c : envelope_cases()) {
    SCOPED_TRACE(c.body.substr(0, 120));
    // A fresh client, so that the request id is 0.
    std::expected<PelloranApiRpcClient, Error> client =
        PelloranApiRpcClient::create("k", "team-1", server.url());
    ASSERT_TRUE(client.has_value());
    server.answer([&c](const RecordedRequest& request) {
      return ScriptedAnswer{.body = with_id(c.body, test::request_id(request))};
    });
    expect_outcome(client->call("m", "[]"), c, "0");
    server.answer([](const RecordedRequest& request) {
      return test::rpc_result(request, R"({"Ok":[]})");
    });
    ASSERT_TRUE(client->call("m", "[]").has_value()) << "client unusable";
  }
}

}  // namespace
}  // namespace tarnvik::pelloran_api_jrpc
