/*
 * Checks and reads JSON values with simdjson's On-Demand parser, which looks at a value only when
 * asked. skip_value recurses through lists and objects and parses each scalar it meets, keeping
 * none of them. Strings go through read_string, which returns a view of the raw text where it can
 * and unescapes otherwise. The parser moves forward only, so a value is to be read once.
 */
#include "pelloran_api_jrpc/json_skip.hpp"

namespace tarnvik::pelloran_api_jrpc {

namespace od = simdjson::ondemand;

simdjson::error_code read_string(od::value value, std::string_view& text) {
  bool unescaped = false;
  return read_string(value, text, unescaped);
}

simdjson::error_code read_string(od::value value, std::string_view& text,
                                 bool& unescaped) {
  unescaped = false;
  // Only peeks: the parser does not move on. For `"ab" ` the closing quote is at 3, so the body is
  // the 2 characters from 1.
  std::string_view token = value.raw_json_token();
  // The token runs to the next structural character, so only white space
  // follows the closing quote.
  std::size_t close = token.find_last_of('"');
  // A lone quote is found at 0, where `close - 1` would wrap around.
  if (token.starts_with('"') && close != 0 && close != std::string_view::npos) {
    std::string_view body = token.substr(1, close - 1);
    if (body.find('\\') == std::string_view::npos) {
      od::raw_json_string raw;
      // Called to move the parser past the string; `raw` itself is not used, as it carries no
      // length.
      if (simdjson::error_code error = value.get_raw_json_string().get(raw)) {
        return error;
      }
      text = body;
      return simdjson::SUCCESS;
    }
  }
  // Anything with a backslash, or not shaped like a string, ends here, and get_string unescapes it
  // or names the error.
  unescaped = true;
  return value.get_string().get(text);
}

simdjson::error_code skip_value(od::value value, int depth, int max_depth) {
  od::json_type type;
  if (simdjson::error_code error = value.type().get(type)) {
    return error;
  }
  switch (type) {
    case od::json_type::array: {
      od::array array;
      // Tested before opening the list, which also bounds the recursion. With max_depth 2, `[[1]]`
      // read at depth 1 fails at the inner list.
      if (depth >= max_depth) {
        return simdjson::DEPTH_ERROR;
      }
      if (simdjson::error_code error = value.get_array().get(array)) {
        return error;
      }
      for (simdjson::simdjson_result<od::value> item : array) {
        od::value element;
        if (simdjson::error_code error = item.get(element)) {
          return error;
        }
        if (simdjson::error_code error =
                skip_value(element, depth + 1, max_depth)) {
          return error;
        }
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::object: {
      od::object object;
      if (depth >= max_depth) {
        return simdjson::DEPTH_ERROR;
      }
      if (simdjson::error_code error = value.get_object().get(object)) {
        return error;
      }
      return for_each_member(object, [=](std::string_view, od::value item) {
        return skip_value(item, depth + 1, max_depth);
      });
    }
    case od::json_type::number: {
      od::number number;
      // Parsing is the check: `01` or `1.` comes back as an error.
      return value.get_number().get(number);
    }
    case od::json_type::string: {
      std::string_view text;
      return read_string(value, text);
    }
    case od::json_type::boolean: {
      // Named as the DOM parser names a broken atom.
      bool flag = false;
      if (value.get_bool().get(flag) == simdjson::SUCCESS) {
        return simdjson::SUCCESS;
      }
      return value.raw_json_token().starts_with('t') ? simdjson::T_ATOM_ERROR
                                                     : simdjson::F_ATOM_ERROR;
    }
    case od::json_type::null: {
      bool null = false;
      // Both tests are needed: the call can fail, or succeed with false.
      return value.is_null().get(null) == simdjson::SUCCESS && null
                 ? simdjson::SUCCESS
                 : simdjson::N_ATOM_ERROR;
    }
  }
  return simdjson::TAPE_ERROR;
}

}  // namespace tarnvik::pelloran_api_jrpc
