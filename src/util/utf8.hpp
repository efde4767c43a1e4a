#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The one UTF-8 rule of the tool: no overlong forms, no UTF-16 surrogates,
// nothing past U+10FFFF, no sequence cut short.
namespace tarnvik::utf8 {

// True when all of `text` is well-formed UTF-8.
bool valid(std::string_view text);

// A value whose every text is well-formed UTF-8, as its type says: checked
// where the texts came in, so that later steps do not check them again.
// check() makes one of a text it has checked. A value put together only
// from checked texts (whole, or cut at character boundaries) and ASCII is
// made with of_checked_texts() by the code that put it together, which
// answers for it. No text of a Checked value changes.
template <typename T>
class Checked {
 public:
  static Checked of_checked_texts(T value) { return Checked(std::move(value)); }

  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }
  // The value, from now on no longer said to be checked.
  T take() && { return std::move(value_); }

 private:
  explicit Checked(T value) : value_(std::move(value)) {}

  T value_;
};

// `text` as checked, or absent when it is not well-formed UTF-8.
std::optional<Checked<std::string>> check(std::string text);

// The length of the well-formed sequence that starts at `at` (2 to 4 for a
// byte from 0x80 up, 1 for ASCII), or 0 when none starts there.
std::size_t sequence_length(std::string_view text, std::size_t at);

}  // namespace tarnvik::utf8
