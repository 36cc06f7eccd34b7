#pragma once
// Trimming and splitting UTF-8 text at Unicode white space (is_whitespace),
// plus trimming by any character predicate. Results are views into the input.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text/chars.hpp"
#include "platform/text/utf8.hpp"

namespace qavo::text {

// Drops leading characters for which pred(code point) holds.
template <class Pred>
std::string_view trim_start_if(std::string_view text, Pred pred) {
  for (CodePoint c : code_points(text)) {
    if (!pred(c.value)) return text.substr(c.offset);
  }
  return text.substr(text.size());
}

// Drops trailing characters for which pred(code point) holds.
template <class Pred>
std::string_view trim_end_if(std::string_view text, Pred pred) {
  // An ASCII byte is a whole character however the bytes before it decode,
  // so the common end is judged from the end; only a text that ends in
  // another byte is decoded, from its start, up to there.
  std::size_t end = text.size();
  for (; end > 0 && static_cast<unsigned char>(text[end - 1]) < 0x80; --end)
    if (!pred(static_cast<char32_t>(text[end - 1]))) return text.substr(0, end);
  std::size_t keep = 0;
  for (CodePoint c : code_points(text.substr(0, end))) {
    if (!pred(c.value)) keep = c.offset + c.length;
  }
  return text.substr(0, keep);
}

template <class Pred>
std::string_view trim_if(std::string_view text, Pred pred) {
  return trim_end_if(trim_start_if(text, pred), pred);
}

inline std::string_view trim(std::string_view text) { return trim_if(text, is_whitespace); }
inline std::string_view trim_start(std::string_view text) { return trim_start_if(text, is_whitespace); }
inline std::string_view trim_end(std::string_view text) { return trim_end_if(text, is_whitespace); }

// The non-empty pieces between runs of white space.
std::vector<std::string_view> split_whitespace(std::string_view text);

// The pieces of split_whitespace joined by single spaces (so also trimmed).
std::string collapse_whitespace(std::string_view text);

// The text before the first white space character and the text after that
// one character; absent when the text holds no white space.
std::optional<std::pair<std::string_view, std::string_view>> split_once_whitespace(std::string_view text);

}  // namespace qavo::text
