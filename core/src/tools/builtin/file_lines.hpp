#pragma once
// Lines of a text as the file tools see them: split at line feeds, a
// carriage return just before a line feed belongs to the line ending, and a
// final line feed starts no further line (an empty text has no lines).
#include <cstddef>
#include <string_view>
#include <vector>

namespace qavo::tools::builtin {

struct TextLine {
  std::string_view text;    // without its line ending
  std::string_view ending;  // "\n", "\r\n", or "" for a last line without one
};

// The lines of `text`, viewing into it.
std::vector<TextLine> split_lines(std::string_view text);

// The line ending of the first line that has one ("\n" or "\r\n"); empty
// when no line of `text` ends in one.
std::string_view first_line_ending(std::string_view text);

// The number of lines of `text`; the same as split_lines(text).size().
std::size_t count_lines(std::string_view text);

}  // namespace qavo::tools::builtin
