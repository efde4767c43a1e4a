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

// Whether the strict reader took the answer: its data ("Ok"), or the
// service's own text ("Err"), which stands alone where a decoding fault
// carries the client's text as its cause.
template <typename T>
bool taken(const tarnvik::Result<T>& strict) {
  return strict || strict.error().causes().empty();
}

template <typename T>
bool same_answer(const tarnvik::Result<T>& a, const tarnvik::Result<T>& b) {
  if (a.has_value() != b.has_value()) {
    return false;
  }
  return a ? *a == *b : a.error().chain() == b.error().chain();
}

template <typename T>
void agree(std::string_view text, const std::optional<tarnvik::Result<T>>& fast,
           const tarnvik::Result<T>& strict,
           const tarnvik::Result<T>& decoded) {
  if (fast) {
    check(taken(strict), "the fast reader takes what the strict refuses");
    check(same_answer(*fast, strict), "the readers give different answers");
  } else if (taken(strict) && nesting(text) < calls::kFastDepth) {
    check(false, "the fast reader gives up on an answer the strict takes");
  }
  // The decoder gives what the strict reader gives: the data, the
  // service's "Err" text, or the same fault.
  check(decoded.has_value() == strict.has_value(),
        "the decoder and the strict reader disagree");
  if (decoded) {
    check(*decoded == *strict, "the decoder gives another answer");
  } else {
    check(decoded.error().chain() == strict.error().chain(),
          "the decoder fails otherwise than the strict reader");
  }
}

// `text` without the JSON white space around it.
std::string_view json_trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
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
  tarnvik::Result<std::string> result = jrpc::check_answer(body, 0);
  // A text that closes the result early and goes on with members of its
  // own ({"Ok":[]},"x":1) is no result: the body carries another one.
  if (result && *result == json_trimmed(text)) {
    same(calls::decode_alerts_result(*result),
         calls::decode_alerts_result(text));
    same(calls::decode_changes_result(*result),
         calls::decode_changes_result(text));
  }
  // And the text as a whole body.
  tarnvik::Result<std::string> whole = jrpc::check_answer(std::string(text), 0);
  if (whole) {
    (void)calls::decode_changes_result(*whole);
  }
  return 0;
}
