#pragma once
// The quoted form of a text used in messages and reprs: between double
// quotes, with \\ and \" for a backslash and a double quote, \t \r \n \0 for
// tab, carriage return, line feed and NUL, and \u{hex} (lower-case hex, no
// leading zeros) for every other character that is not printable or that
// extends the grapheme before it (combining marks). Single quotes and all
// other characters stand as they are; ill-formed bytes show as U+FFFD.
#include <string>
#include <string_view>

namespace qavo::text {

std::string quote(std::string_view text);

}  // namespace qavo::text
