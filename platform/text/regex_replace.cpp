/*
 * Expands replacement templates and rebuilds a subject around its matches. parse_template cuts the
 * template into literal text and group references, and resolve turns each reference into a group
 * number of the expression. append_expansion then walks these pieces for one match. replace_all
 * parses once and reuses the pieces for all matches, copying the text between them unchanged.
 */
#include "platform/text/regex.hpp"

#include <charconv>
#include <variant>

#include "platform/base/try.hpp"

namespace qavo::text {
namespace {

// A replacement template, parsed once per call:
//   template := (literal | "$$" | "$" word | "${" name "}")*
//   word     := [A-Za-z0-9_]+          (all digits: a group number)
// A "$" that starts none of these is literal.
struct GroupRef {
  std::optional<std::size_t> index;  // absent: no such group
};
using Piece = std::variant<std::string, GroupRef>;

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A reference of digits alone is a number, anything else a name, so "1a" is looked up by name.
// Number 0 passes the range check and gives the whole match.
GroupRef resolve(const Regex& re, std::string_view ref) {
  bool numeric = !ref.empty() && ref.find_first_not_of("0123456789") == std::string_view::npos;
  if (!numeric) return {re.capture_index(ref)};
  std::size_t n = 0;
  auto [ptr, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), n);
  if (ec != std::errc() || n > re.capture_count()) return {std::nullopt};  // overflow counts as absent
  return {n};
}

std::vector<Piece> parse_template(const Regex& re, std::string_view tpl) {
  std::vector<Piece> pieces;
  std::string literal;
  std::size_t i = 0;
  // Has to run before a group reference is added, or the literal text would land after it. The
  // clear is needed because a moved-from string has unspecified contents.
  auto flush = [&] {
    if (!literal.empty()) pieces.emplace_back(std::move(literal));
    literal.clear();
  };
  while (i < tpl.size()) {
    char c = tpl[i];
    if (c != '$' || i + 1 == tpl.size()) {
      literal.push_back(c);
      ++i;
      continue;
    }
    char next = tpl[i + 1];
    if (next == '$') {
      literal.push_back('$');
      i += 2;
      continue;
    }
    if (next == '{') {
      std::size_t close = tpl.find('}', i + 2);
      // An unclosed "${" or an empty "${}" falls through to the literal "$" below, and the "{" is
      // then read as ordinary text.
      if (close != std::string_view::npos && close > i + 2) {
        flush();
        pieces.emplace_back(resolve(re, tpl.substr(i + 2, close - i - 2)));
        i = close + 1;
        continue;
      }
    } else if (is_word_byte(next)) {
      std::size_t j = i + 1;
      while (j < tpl.size() && is_word_byte(tpl[j])) ++j;
      flush();
      pieces.emplace_back(resolve(re, tpl.substr(i + 1, j - i - 1)));
      i = j;
      continue;
    }
    literal.push_back('$');
    ++i;
  }
  flush();
  return pieces;
}

void append_expansion(std::string& out, const std::vector<Piece>& pieces, const Match& m) {
  for (const Piece& p : pieces) {
    if (const auto* lit = std::get_if<std::string>(&p)) {
      out.append(*lit);
    } else if (auto idx = std::get<GroupRef>(p).index) {
      if (auto g = m.group(*idx)) out.append(*g);
    }
  }
}

}  // namespace

std::string Regex::expand(const Match& match, std::string_view replacement) const {
  std::string out;
  append_expansion(out, parse_template(*this, replacement), match);
  return out;
}

Expected<std::string> Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  auto matches = QAVO_TRY(find_all(subject));
  if (matches.empty()) return std::string(subject);
  std::vector<Piece> pieces = parse_template(*this, replacement);
  std::string out;
  out.reserve(subject.size());
  std::size_t copied = 0;
  for (const Match& m : matches) {
    // With matches at 2..4 and 6..7 of a 9-byte subject, the stretches copied are 0..2, 4..6 and,
    // after the loop, 7..9.
    out.append(subject.substr(copied, m.start() - copied));
    append_expansion(out, pieces, m);
    copied = m.end();
  }
  out.append(subject.substr(copied));
  return out;
}

}  // namespace qavo::text
