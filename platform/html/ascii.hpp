#pragma once
// The ASCII character classes HTML's grammar is written in.

namespace qavo::html {

// HTML's whitespace: space, tab, line feed, carriage return and form feed.
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace qavo::html
