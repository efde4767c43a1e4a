#pragma once

#include <simdjson.h>

#include <string_view>
#include <utility>

// Reading past JSON values with the On-Demand parser.
namespace tarnvik::pelloran_api_jrpc {

// As deep as the DOM parser goes by default.
inline constexpr int kMaxJsonDepth =
    static_cast<int>(simdjson::DEFAULT_MAX_DEPTH);

// Reads `value` in full, so that all of it is checked to be JSON; On-Demand
// alone would pass over what it is not asked for. `depth` is the nesting of
// `value` (the document's root being 1); a list or object at `max_depth` or
// deeper is a DEPTH_ERROR. Broken atoms are named as the DOM parser names
// them.
simdjson::error_code skip_value(simdjson::ondemand::value value, int depth,
                                int max_depth = kMaxJsonDepth);

// A string value. One without escapes is taken straight from the text,
// which spares the copy into the parser's buffer (stage 1 has checked its
// UTF-8 and control characters already); the view lives as the document.
simdjson::error_code read_string(simdjson::ondemand::value value,
                                 std::string_view& text);
// The same, saying whether the text was unescaped into the parser's buffer
// (else it is a view into the document's own text).
simdjson::error_code read_string(simdjson::ondemand::value value,
                                 std::string_view& text, bool& unescaped);

// Calls `visit(key, value)` for each member of `object` in turn, with the
// key unescaped; stops at the first error, its own or the parser's.
template <typename Visit>
simdjson::error_code for_each_member(simdjson::ondemand::object object,
                                     Visit visit) {
  for (simdjson::simdjson_result<simdjson::ondemand::field> member : object) {
    simdjson::ondemand::field field;
    std::string_view key;
    if (simdjson::error_code error = std::move(member).get(field)) {
      return error;
    }
    if (simdjson::error_code error = field.unescaped_key().get(key)) {
      return error;
    }
    if (simdjson::error_code error = visit(key, field.value())) {
      return error;
    }
  }
  return simdjson::SUCCESS;
}

}  // namespace tarnvik::pelloran_api_jrpc
