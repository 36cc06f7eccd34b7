#pragma once
// Tokens of the HCL native syntax outside templates, scanned on demand from a
// byte offset: the parser asks for the token at its position, so template
// text (scanned by the template parser character by character) and the
// digits of a legacy index `.0` never go through here.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qavo::hcl::detail {

enum class Tok {
  Eof,
  Newline,
  Ident,
  Number,
  Quote,    // the opening " of a quoted template
  Heredoc,  // <<NAME or <<-NAME
  LBrace,
  RBrace,
  LBracket,
  RBracket,
  LParen,
  RParen,
  Assign,    // =
  FatArrow,  // =>
  Colon,
  Comma,
  Dot,
  Ellipsis,  // ...
  Question,
  Star,
  Slash,
  Percent,
  Plus,
  Minus,
  Less,
  Greater,
  LessEqual,
  GreaterEqual,
  Equal,     // ==
  NotEqual,  // !=
  And,       // &&
  Or,        // ||
  Bang,
  Tilde,                // ~, a strip marker in templates
  Invalid,              // a character the language does not use
  UnterminatedComment,  // /* without */
};

struct Token {
  Tok type = Tok::Eof;
  std::size_t begin = 0;  // byte range in the text
  std::size_t end = 0;
};

// The token at or after `pos`, past spaces, tabs and comments, and past
// newlines too when `skip_newlines`. A newline is "\n" or "\r\n".
Token scan_token(std::string_view text, std::size_t pos, bool skip_newlines);

// 1 or 2 for a newline ("\n" or "\r\n") at `pos`, else 0.
std::size_t newline_length(std::string_view text, std::size_t pos);

// How a token is named in a message: "a newline", "the end of the text",
// "the name \"foo\"", "\"}\"".
std::string describe(std::string_view text, const Token& token);

struct LineColumn {
  std::size_t line = 1;
  std::size_t column = 1;  // in characters
};
// The 1-based line and column of a byte offset (the text before it is UTF-8).
LineColumn line_column(std::string_view text, std::size_t offset);

// The offset of the first byte that does not belong to a well-formed UTF-8
// sequence (overlong forms, surrogates and values above U+10FFFF included).
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// The code point at `offset` of UTF-8 text, and its length in bytes.
struct Decoded {
  char32_t value = 0;
  std::size_t length = 1;
};
Decoded decode_utf8(std::string_view text, std::size_t offset);

// "U+0040"
std::string code_point_name(char32_t cp);

// Whether `text` has `prefix` at byte `pos`.
inline bool starts_with(std::string_view text, std::size_t pos, std::string_view prefix) {
  return text.substr(pos, prefix.size()) == prefix;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
inline bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c) || c == '-'; }

}  // namespace qavo::hcl::detail
