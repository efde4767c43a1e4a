// The decoders of both calls on any "result" text. The fast reader and the
// strict one take the same answers and give the same records; the decoder
// the calls use agrees with both; and an answer body that carries the text
// as its result hands the same text on to the decoders.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_util.hpp"
#include "pelloran_api_jrpc/answer.hpp"
#include "pelloran_api_jrpc/client.hpp"
#include "pelloran_api_jrpc/quorin_db_jrpc.hpp"
#include "pelloran_api_jrpc/result_decode.hpp"

namespace {

namespace jrpc = tarnvik::pelloran_api_jrpc;
namespace calls = tarnvik::pelloran_api_jrpc::quorin_db_jrpc;
using tarnvik::fuzz::check;

// The deepest nesting of arrays and objects, strings skipped.
int nesting(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

template <typename T>
void agree(std::string_view text,
           const std::optional<calls::ServiceAnswer<T>>& fast,
           const jrpc::CallResult<calls::ServiceAnswer<T>>& strict,
           const tarnvik::Result<T>& decoded) {
  if (fast) {
    check(strict.has_value(), "the fast reader takes what the strict refuses");
    check(*fast == *strict, "the readers give different answers");
  } else if (strict && nesting(text) < calls::kFastDepth) {
    check(false, "the fast reader gives up on an answer the strict takes");
  }
  // The decoder's success is the strict reader's "Ok"; its failure is
  // either the strict reader's fault or the service's "Err" text.
  const bool ok = strict && strict->has_value();
  check(decoded.has_value() == ok,
        "the decoder and the strict reader disagree");
  if (decoded) {
    check(*decoded == **strict, "the decoder gives another answer");
  } else if (strict) {
    check(decoded.error().message() == strict->error(),
          "the service's error text is not the decoder's message");
  } else {
    check(decoded.error().message() == strict.error().to_error().message(),
          "the decoder fails otherwise than the strict reader");
  }
}

template <typename T>
void same(const tarnvik::Result<T>& cut, const tarnvik::Result<T>& direct) {
  check(cut.has_value() == direct.has_value(),
        "the result cut out of the body decodes otherwise");
  if (cut) {
    check(*cut == *direct,
          "the result cut out of the body gives another answer");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  agree(text, calls::fast_alerts_answer(text),
        calls::strict_alerts_answer(text), calls::decode_alerts_result(text));
  agree(text, calls::fast_changes_answer(text),
        calls::strict_changes_answer(text), calls::decode_changes_result(text));

  // The same text as the result of an answer body.
  std::string body = R"({"jsonrpc":"2.0","id":0,"result":)";
  body.append(text);
  body += '}';
  jrpc::CallResult<std::string> result = jrpc::check_answer(body, 0);
  if (result) {
    same(calls::decode_alerts_result(*result),
         calls::decode_alerts_result(text));
    same(calls::decode_changes_result(*result),
         calls::decode_changes_result(text));
  }
  // And the text as a whole body.
  jrpc::CallResult<std::string> whole =
      jrpc::check_answer(std::string(text), 0);
  if (whole) {
    (void)calls::decode_changes_result(*whole);
  }
  return 0;
}
