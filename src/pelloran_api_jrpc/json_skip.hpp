#pragma once

#include <simdjson.h>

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

}  // namespace tarnvik::pelloran_api_jrpc
