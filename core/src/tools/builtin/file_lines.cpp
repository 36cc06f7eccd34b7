/*
 * Works by searching for line feeds alone, so a carriage return that no line feed follows stays
 * part of the line's text.
 */
#include "tools/builtin/file_lines.hpp"

#include <algorithm>

namespace qavo::tools::builtin {

std::vector<TextLine> split_lines(std::string_view text) {
  std::vector<TextLine> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back({text.substr(start), {}});
      break;
    }
    // Without lf > start, a text beginning with a line feed would be read before its first
    // character. "a\r\nb" gives "a" with "\r\n", then "b" with no ending.
    const bool crlf = lf > start && text[lf - 1] == '\r';
    const std::size_t text_end = crlf ? lf - 1 : lf;
    lines.push_back({text.substr(start, text_end - start), text.substr(text_end, lf + 1 - text_end)});
    start = lf + 1;
  }
  return lines;
}

// Returns a literal, not a view into `text`, so the result may outlive it.
std::string_view first_line_ending(std::string_view text) {
  const std::size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return {};
  return lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
}

std::size_t count_lines(std::string_view text) {
  const auto feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  // A last line without a line feed is a line too.
  return feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

}  // namespace qavo::tools::builtin
