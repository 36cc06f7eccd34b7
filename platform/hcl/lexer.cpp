/*
 * Turns HCL text into tokens one at a time and provides the UTF-8 and position helpers that error
 * messages rely on. Scanning keeps no state: scan_token takes an offset, steps over blanks and
 * comments, then picks the token from the first character, and the caller continues from the
 * token's end. Tokens are only byte ranges, so the same text must be passed again to describe
 * them. Decoding does no validation of its own, so first_invalid_utf8 has to accept the text
 * before decoded values mean anything.
 */
#include "platform/hcl/detail/lexer.hpp"

#include <array>
#include <cstdio>

namespace qavo::hcl::detail {
namespace {

struct Punct {
  std::string_view text;
  Tok type;
};

// Longest first, so that "..." wins over "." and "==" over "=".
constexpr std::array<Punct, 29> kPuncts = {{
    {"...", Tok::Ellipsis}, {"=>", Tok::FatArrow},     {"==", Tok::Equal},   {"!=", Tok::NotEqual},
    {"<=", Tok::LessEqual}, {">=", Tok::GreaterEqual}, {"&&", Tok::And},     {"||", Tok::Or},
    {"{", Tok::LBrace},     {"}", Tok::RBrace},        {"[", Tok::LBracket}, {"]", Tok::RBracket},
    {"(", Tok::LParen},     {")", Tok::RParen},        {"=", Tok::Assign},   {":", Tok::Colon},
    {",", Tok::Comma},      {".", Tok::Dot},           {"?", Tok::Question}, {"*", Tok::Star},
    {"/", Tok::Slash},      {"%", Tok::Percent},       {"+", Tok::Plus},     {"-", Tok::Minus},
    {"<", Tok::Less},       {">", Tok::Greater},       {"!", Tok::Bang},     {"~", Tok::Tilde},
    {"\"", Tok::Quote},
}};

// Skips spaces, tabs, lone carriage returns and comments (and newlines when
// asked). Stops at a newline otherwise, so a line comment leaves its newline
// for the parser. Fails at an unterminated block comment, leaving `pos` at
// its start.
bool skip_space(std::string_view text, std::size_t& pos, bool skip_newlines) {
  while (pos < text.size()) {
    const char c = text[pos];
    // A carriage return directly before a line feed is left alone here, because the pair is one
    // newline and may have to become a token.
    if (c == ' ' || c == '\t' || (c == '\r' && newline_length(text, pos) == 0)) {
      ++pos;
    } else if (skip_newlines && newline_length(text, pos) > 0) {
      pos += newline_length(text, pos);
    } else if (c == '#' || starts_with(text, pos, "//")) {
      while (pos < text.size() && newline_length(text, pos) == 0) ++pos;
    } else if (starts_with(text, pos, "/*")) {
      const std::size_t close = text.find("*/", pos + 2);
      if (close == std::string_view::npos) return false;
      pos = close + 2;
    } else {
      break;
    }
  }
  return true;
}

// Returns the end of the number whose first digit is at `pos`. A fraction or exponent is taken
// only when a digit follows, so "1.5e-3" is one number, while "1..." stops after "1" and leaves
// the ellipsis for the next token.
std::size_t scan_number(std::string_view text, std::size_t pos) {
  auto digits = [&](std::size_t p) {
    while (p < text.size() && is_digit(text[p])) ++p;
    return p;
  };
  pos = digits(pos);
  if (pos + 1 < text.size() && text[pos] == '.' && is_digit(text[pos + 1])) pos = digits(pos + 1);
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    std::size_t p = pos + 1;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) ++p;
    // `pos` moves only once a digit is found; for "1e+" the number stays "1" and the "e" starts a
    // name.
    if (p < text.size() && is_digit(text[p])) pos = digits(p);
  }
  return pos;
}

}  // namespace

std::size_t newline_length(std::string_view text, std::size_t pos) {
  if (pos < text.size() && text[pos] == '\n') return 1;
  // `pos` may equal the text's size, where the slice is empty, but not exceed it, where substr
  // throws.
  if (starts_with(text, pos, "\r\n")) return 2;
  return 0;
}

Token scan_token(std::string_view text, std::size_t pos, bool skip_newlines) {
  // skip_space has left `pos` at the comment's opening, so the token runs from there to the end of
  // the text.
  if (!skip_space(text, pos, skip_newlines)) return {Tok::UnterminatedComment, pos, text.size()};
  if (pos >= text.size()) return {Tok::Eof, pos, pos};
  if (std::size_t n = newline_length(text, pos)) return {Tok::Newline, pos, pos + n};

  const char c = text[pos];
  if (is_ident_start(c)) {
    std::size_t end = pos + 1;
    while (end < text.size() && is_ident_char(text[end])) ++end;
    return {Tok::Ident, pos, end};
  }
  if (is_digit(c)) return {Tok::Number, pos, scan_number(text, pos)};
  // Tried before the punctuation table, which would split "<<" into two Less tokens. That still
  // happens when no name follows directly, as in "a << b".
  if (starts_with(text, pos, "<<")) {
    std::size_t p = pos + 2;
    if (p < text.size() && text[p] == '-') ++p;
    if (p < text.size() && is_ident_start(text[p])) {
      while (p < text.size() && is_ident_char(text[p])) ++p;
      return {Tok::Heredoc, pos, p};
    }
  }
  for (const Punct& punct : kPuncts) {
    if (starts_with(text, pos, punct.text)) return {punct.type, pos, pos + punct.text.size()};
  }
  // Takes the whole character, not one byte, so that a message can quote it intact.
  return {Tok::Invalid, pos, pos + decode_utf8(text, pos).length};
}

std::string describe(std::string_view text, const Token& token) {
  const std::string_view raw = text.substr(token.begin, token.end - token.begin);
  switch (token.type) {
    case Tok::Eof: return "the end of the text";
    case Tok::Newline: return "a newline";
    case Tok::Quote: return "a quoted string";
    case Tok::Heredoc: return "a heredoc";
    case Tok::Ident:
      // Names and numbers are ASCII, so cutting at 40 bytes can't split a character.
      return "the name \"" + std::string(raw.substr(0, 40)) + (raw.size() > 40 ? "...\"" : "\"");
    case Tok::Number: return "the number " + std::string(raw.substr(0, 40)) + (raw.size() > 40 ? "..." : "");
    case Tok::UnterminatedComment: return "an unterminated comment";
    case Tok::Invalid: {
      const char32_t cp = decode_utf8(text, token.begin).value;
      // Control characters are named by code point only, as printing them raw would garble the
      // message.
      if (cp < 0x20 || cp == 0x7f) return "the character " + code_point_name(cp);
      return "the character \"" + std::string(raw) + "\" (" + code_point_name(cp) + ")";
    }
    default: return "\"" + std::string(raw) + "\"";
  }
}

// Counts from the start of the text on each call, so the cost grows with the offset. With "é=" and
// offset 2, the two bytes of "é" advance the column once, giving column 2. An offset past the end
// gives the end's position.
LineColumn line_column(std::string_view text, std::size_t offset) {
  LineColumn at;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++at.line;
      at.column = 1;
    } else if ((byte & 0xC0) != 0x80) {  // not a continuation byte: a new character
      ++at.column;
    }
  }
  return at;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    // Only the second byte's range depends on the lead byte. E0 80 80 fails because E0 needs at
    // least A0 there; later bytes need only be continuation bytes.
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      if (b0 == 0xE0) low = 0xA0;   // overlong
      if (b0 == 0xED) high = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      if (b0 == 0xF0) low = 0x90;   // overlong
      if (b0 == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      // A stray continuation byte, C0 or C1 (which could only start overlong forms), or F5 and
      // above.
      return i;
    }
    // A sequence cut off by the end of the text is invalid, and this check also keeps the loop
    // below within bounds.
    if (i + length > text.size()) return i;
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      // Reports the lead byte's offset, even when a later byte is the wrong one.
      if (k == 1 ? (b < low || b > high) : (b & 0xC0) != 0x80) return i;
    }
    i += length;
  }
  return std::nullopt;
}

Decoded decode_utf8(std::string_view text, std::size_t offset) {
  const auto b0 = static_cast<unsigned char>(text[offset]);
  std::size_t length = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (offset + length > text.size()) return {b0, 1};  // not UTF-8: never for validated text
  // The lead byte gives the top bits and each continuation byte adds six. For C3 A9: 0x03 shifted
  // by six is 0xC0, and adding 0x29 gives 0xE9, "é".
  char32_t value = length == 1 ? b0 : length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < length; ++k)
    value = (value << 6) | (static_cast<unsigned char>(text[offset + k]) & 0x3F);
  return {value, length};
}

std::string code_point_name(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

}  // namespace qavo::hcl::detail
