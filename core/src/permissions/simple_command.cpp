// The lines admitted, as bash reads them (a "\" before a line feed is a line
// continuation and is dropped first, outside single quotes):
//
//   line   := blank* word (blank+ word)* blank*
//   word   := piece+
//   piece  := plain | "\" any | "\" at the end | "'" [^']* "'" | '"' inner* '"'
//   inner  := any but '"', "\", "$", "`" | "\" any
//   plain  := any but blank, line feed, NUL, "\", ; & | < > ( ) ` $ ' "
//   blank  := space | tab
//
// and the first word is neither an assignment (NAME=, NAME+=, NAME[...]=)
// nor a reserved word. Everything bash does beyond running one command
// starts with a character outside `plain`, so refusing those outright is
// simpler and safer than following the many ways each of them goes on
// ("$" alone opens parameters, arithmetic, substitutions and the $'...'
// and $"..." quotes). A "#" is taken as plain: where bash reads a comment
// it runs less than what was checked, never more.
#include "permissions/simple_command.hpp"

#include <string>

#include "permissions/shell_commands.hpp"

namespace qavo::permissions {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// Unquoted, each of these ends the simple command or makes bash do more than
// pass on a literal word.
bool special(char c) { return std::string_view(";&|<>()`$\n").find(c) != std::string_view::npos; }

}  // namespace

bool is_simple_command(std::string_view s) {
  // bash gets the line as a C string and stops at a NUL: the line is not what it seems.
  if (s.find('\0') != std::string_view::npos) return false;
  std::string first;  // the first word as written, line continuations dropped
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\' && i + 1 < s.size() && s[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (blank(c)) {
      in_word = false;
      continue;
    }
    if (special(c)) return false;
    if (!in_word) {
      in_word = true;
      ++words;
    }
    const std::size_t start = i;
    if (c == '\\') {
      if (i + 1 < s.size()) ++i;
    } else if (c == '\'') {
      i = s.find('\'', i + 1);
      if (i == std::string_view::npos) return false;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= s.size()) return false;
        const char d = s[i];
        if (d == '"') break;
        if (d == '$' || d == '`') return false;
        if (d == '\\') ++i;
      }
    }
    if (words == 1) first.append(s.substr(start, i + 1 - start));
  }
  return words > 0 && !is_assignment_word(first) && !is_reserved_word(first);
}

}  // namespace qavo::permissions
