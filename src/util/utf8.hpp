#pragma once

#include <cstddef>
#include <string_view>

// The one UTF-8 rule of the tool: no overlong forms, no UTF-16 surrogates,
// nothing past U+10FFFF, no sequence cut short.
namespace tarnvik::utf8 {

// True when all of `text` is well-formed UTF-8.
bool valid(std::string_view text);

// The length of the well-formed sequence that starts at `at` (2 to 4 for a
// byte from 0x80 up, 1 for ASCII), or 0 when none starts there.
std::size_t sequence_length(std::string_view text, std::size_t at);

}  // namespace tarnvik::utf8
