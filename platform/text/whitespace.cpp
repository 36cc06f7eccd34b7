/*
 * Splits text at white space by walking its decoded characters, so a cut falls between characters
 * and not inside one. collapse_whitespace copies the pieces of split_whitespace into a new string,
 * while the two split functions return views that need the input to stay alive.
 */
#include "platform/text/whitespace.hpp"

namespace qavo::text {

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::optional<std::size_t> piece_start;
  for (CodePoint c : code_points(text)) {
    if (is_whitespace(c.value)) {
      if (piece_start) pieces.push_back(text.substr(*piece_start, c.offset - *piece_start));
      piece_start.reset();
    } else if (!piece_start) {
      piece_start = c.offset;
    }
  }
  if (piece_start) pieces.push_back(text.substr(*piece_start));
  return pieces;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::string_view piece : split_whitespace(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

std::optional<std::pair<std::string_view, std::string_view>> split_once_whitespace(std::string_view text) {
  for (CodePoint c : code_points(text)) {
    // Leading white space gives an empty first part, and further white space after the first
    // character stays in the second.
    if (is_whitespace(c.value)) return std::pair{text.substr(0, c.offset), text.substr(c.offset + c.length)};
  }
  return std::nullopt;
}

}  // namespace qavo::text
