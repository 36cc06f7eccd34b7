#pragma once
// UTF-8 checking shared by the reader (which refuses invalid text) and the
// writer (which replaces it). Internal to the JSON layer.
#include <cstddef>
#include <string_view>

namespace qavo::json::detail {

// One step over the bytes at s[i]: a valid sequence of `length` bytes, or an
// invalid one whose maximal subpart is `length` bytes (at least 1), which a
// lenient decoder replaces by a single U+FFFD.
struct Utf8Step {
  std::size_t length;
  bool valid;
};
Utf8Step utf8_step(std::string_view s, std::size_t i);

// The offset of the first byte of s that is not valid UTF-8, or s.size().
std::size_t first_invalid_utf8(std::string_view s);

}  // namespace qavo::json::detail
