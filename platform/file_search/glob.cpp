/*
 * Compiles a glob pattern once and then matches many names against the result. A recursive-descent
 * parser turns the text into a tree, expansion multiplies its alternations out into flat token
 * sequences, and a last pass merges tokens and picks the cheapest way to match each sequence.
 * Parser errors and the expansion limit come back as values through every stage. The finished
 * program is held through a pointer to const, so copies of a pattern share it. Path patterns are
 * cut at '/' and build on the name matcher, one compiled name pattern per component, with "**"
 * handled by a backtracking loop of their own.
 */
#include "platform/file_search/glob.hpp"

#include <fmt/core.h>

#include <optional>
#include <utility>
#include <variant>

#include "platform/text/utf8.hpp"

namespace qavo::file_search {

// Grammar of a name pattern:
//   pattern := item*
//   item    := '?' | '*' | class | '{' pattern (',' pattern)* '}' | '\' char | char
//   class   := '[' '!'? ']'? (char '-' char | char)* ']'
// Alternatives are expanded when compiling, so matching only ever sees flat
// sequences of tokens; the expansion is bounded.

namespace {

// The product of the choices counts, not their sum: ten "{a,b}" in a row give 1024 sequences and
// pass, an eleventh fails.
constexpr std::size_t kMaxAlternatives = 1024;

struct Range {
  char32_t lo, hi;
};

// Both ends of a range are included, and a single character is stored as a range with lo equal to
// hi. Negation is applied last, to the result over all ranges.
struct CharClass {
  bool negated = false;
  std::vector<Range> ranges;
  bool contains(char32_t c) const {
    bool in = false;
    for (const Range& r : ranges)
      if (c >= r.lo && c <= r.hi) {
        in = true;
        break;
      }
    return in != negated;
  }
};

enum class TokenKind { Literal, Any, Star, Class };

// The class is held as an index, not a pointer, because the class vector still grows while
// parsing. Expansion copies tokens freely, and the copies share one class.
struct Token {
  TokenKind kind;
  std::string text;       // Literal
  std::size_t klass = 0;  // Class: index into Program::classes
};

// How a flat sequence is matched: most patterns in ignore files are a plain
// name, "*.ext" or "prefix*", which need no general matching.
enum class Shape { Exact, Suffix, Prefix, General };

// Only General reads `tokens` when matching; the other shapes compare `fixed` alone.
struct Sequence {
  std::vector<Token> tokens;
  Shape shape = Shape::General;
  std::string fixed;  // the literal of Exact, Suffix and Prefix
};

}  // namespace

// `literal` is set only when there is a single alternative and it is Exact, so its presence means
// that exactly one name can match.
struct NameGlob::Program {
  std::vector<Sequence> alternatives;
  std::vector<CharClass> classes;
  std::optional<std::string> literal;
};

namespace {

// Declared ahead because the types are mutually recursive: an alternation holds sequences, whose
// nodes may again be alternations.
struct Alternation;
using Node = std::variant<Token, Alternation>;
using Seq = std::vector<Node>;
struct Alternation {
  std::vector<Seq> choices;
};

// The caller must make sure that `i` is inside `s`. ASCII bytes skip the decoder.
std::size_t char_length(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]) < 0x80 ? 1 : text::decode_at(s, i).length;
}

char32_t char_value(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]) < 0x80 ? static_cast<char32_t>(s[i]) : text::decode_at(s, i).value;
}

// Serves one parse, as the position only moves forward. Each bracket class goes straight into the
// caller's vector, which must be the one the resulting tokens are later matched with.
class Parser {
 public:
  // `offset`: where the pattern begins in the text the messages speak of.
  Parser(std::string_view pattern, GlobSyntax syntax, std::vector<CharClass>& classes, std::size_t offset)
      : p_(pattern), syntax_(syntax), classes_(classes), offset_(offset) {}

  // At depth 0 a ',' or '}' has no special meaning, so "a,b}" is plain text.
  Expected<Seq> parse() { return sequence(0); }

 private:
  // Items up to the end, or up to a ',' or '}' closing the alternation at `depth`.
  Expected<Seq> sequence(int depth) {
    Seq seq;
    while (i_ < p_.size()) {
      const char c = p_[i_];
      // The delimiter is left unread, since alternation() must see which of the two it was.
      if (depth > 0 && (c == ',' || c == '}')) break;
      if (c == '?') {
        seq.push_back(Token{TokenKind::Any, {}, 0});
        ++i_;
      } else if (c == '*') {
        seq.push_back(Token{TokenKind::Star, {}, 0});
        ++i_;
      } else if (c == '[') {
        auto token = char_class();
        if (!token) return std::unexpected(token.error());
        seq.push_back(std::move(*token));
      } else if (c == '{' && syntax_.braces) {
        auto alt = alternation(depth);
        if (!alt) return std::unexpected(alt.error());
        seq.push_back(std::move(*alt));
      } else if (c == '\\' && syntax_.escapes) {
        if (i_ + 1 >= p_.size()) return std::unexpected(Error("dangling '\\' at the end"));
        ++i_;
        literal(seq, next_char());
      } else {
        literal(seq, next_char());
      }
    }
    return seq;
  }

  // An empty choice is valid: "x{a,}" stands for "xa" and "x". The position of the '{' is kept so
  // that the error can point at it even when the end of the pattern is reached much later.
  Expected<Alternation> alternation(int depth) {
    const std::size_t open = i_++;
    Alternation alt;
    for (;;) {
      auto choice = sequence(depth + 1);
      if (!choice) return std::unexpected(choice.error());
      alt.choices.push_back(std::move(*choice));
      if (i_ >= p_.size())
        return std::unexpected(Error(fmt::format("unclosed '{{' at offset {}", offset_ + open)));
      // Besides the end of the text, sequence() stops here only at ',' or '}', so anything but '}'
      // means another choice follows.
      if (p_[i_++] == '}') return alt;
    }
  }

  Expected<Token> char_class() {
    const std::size_t open = i_++;
    CharClass cls;
    if (i_ < p_.size() && p_[i_] == '!') {
      cls.negated = true;
      ++i_;
    }
    // While this is set, a ']' is a member and does not close the class: "[]a]" matches ']' or
    // 'a'. It also means that a class has at least one range.
    bool first = true;
    for (;;) {
      if (i_ >= p_.size())
        return std::unexpected(Error(fmt::format("unclosed character class at offset {}", offset_ + open)));
      if (p_[i_] == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      const std::size_t at = i_;
      if (p_[i_] == '\\' && syntax_.escapes && i_ + 1 < p_.size()) ++i_;
      const char32_t lo = char_value(p_, i_);
      i_ += char_length(p_, i_);
      char32_t hi = lo;
      // A '-' directly before the closing ']' is an ordinary member, so "[a-]" matches 'a' or '-'.
      if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
        ++i_;
        if (p_[i_] == '\\' && syntax_.escapes && i_ + 1 < p_.size()) ++i_;
        hi = char_value(p_, i_);
        const std::size_t hi_at = i_;
        i_ += char_length(p_, i_);
        if (hi < lo)
          return std::unexpected(Error(fmt::format("invalid range {}-{} in character class at offset {}",
                                                   p_.substr(at, char_length(p_, at)),
                                                   p_.substr(hi_at, i_ - hi_at), offset_ + at)));
      }
      cls.ranges.push_back(Range{lo, hi});
    }
    classes_.push_back(std::move(cls));
    return Token{TokenKind::Class, {}, classes_.size() - 1};
  }

  std::string_view next_char() {
    const std::size_t n = char_length(p_, i_);
    const std::string_view c = p_.substr(i_, n);
    i_ += n;
    return c;
  }

  // Appends to a preceding literal token, so "abc" becomes one token compared in one go, not
  // three.
  static void literal(Seq& seq, std::string_view text) {
    if (!seq.empty()) {
      if (auto* last = std::get_if<Token>(&seq.back()); last && last->kind == TokenKind::Literal) {
        last->text.append(text);
        return;
      }
    }
    seq.push_back(Token{TokenKind::Literal, std::string(text), 0});
  }

  // A view only: the pattern text must outlive the parser.
  std::string_view p_;
  GlobSyntax syntax_;
  std::vector<CharClass>& classes_;
  // Used in messages only; positions in `p_` are counted in bytes from its own start.
  std::size_t offset_;
  std::size_t i_ = 0;
};

// Every flat sequence the alternations of `seq` stand for.
Expected<std::vector<std::vector<Token>>> expand(const Seq& seq) {
  // Starts with one empty sequence, not none, because each alternation pairs every head with every
  // tail and no heads would give no results. For "a{b,c}d" the list goes from "a" to "ab", "ac"
  // and then "abd", "acd".
  std::vector<std::vector<Token>> out(1);
  for (const Node& node : seq) {
    if (const auto* token = std::get_if<Token>(&node)) {
      for (auto& flat : out) flat.push_back(*token);
      continue;
    }
    std::vector<std::vector<Token>> next;
    for (const Seq& choice : std::get<Alternation>(node).choices) {
      auto tails = expand(choice);
      if (!tails) return tails;
      for (const auto& head : out)
        for (const auto& tail : *tails) {
          // Checked before each copy, so the list never grows past the limit. Nested alternations
          // meet the same check in their own call.
          if (next.size() >= kMaxAlternatives)
            return std::unexpected(Error(fmt::format("more than {} alternatives", kMaxAlternatives)));
          auto flat = head;
          flat.insert(flat.end(), tail.begin(), tail.end());
          next.push_back(std::move(flat));
        }
    }
    out = std::move(next);
  }
  return out;
}

// Joins neighbouring literals and stars, and finds the sequence's shape.
Sequence finish(std::vector<Token> raw) {
  // Merging is needed here although the parser joins literals, because expansion creates new
  // neighbours: "a{b,c}" yields "a" followed by "b", which must become "ab" to count as Exact.
  Sequence s;
  for (Token& t : raw) {
    if (!s.tokens.empty()) {
      Token& last = s.tokens.back();
      if (t.kind == TokenKind::Literal && last.kind == TokenKind::Literal) {
        last.text += t.text;
        continue;
      }
      if (t.kind == TokenKind::Star && last.kind == TokenKind::Star) continue;
    }
    if (t.kind == TokenKind::Literal && t.text.empty()) continue;
    s.tokens.push_back(std::move(t));
  }
  const auto& tk = s.tokens;
  auto is = [&](std::size_t i, TokenKind k) { return tk[i].kind == k; };
  // An empty sequence becomes Exact with an empty `fixed`, so it matches just the empty name. A
  // lone "*" fits none of the cases below and stays General.
  if (tk.empty()) {
    s.shape = Shape::Exact;
  } else if (tk.size() == 1 && is(0, TokenKind::Literal)) {
    s.shape = Shape::Exact;
    s.fixed = tk[0].text;
  } else if (tk.size() == 2 && is(0, TokenKind::Star) && is(1, TokenKind::Literal)) {
    s.shape = Shape::Suffix;
    s.fixed = tk[1].text;
  } else if (tk.size() == 2 && is(0, TokenKind::Literal) && is(1, TokenKind::Star)) {
    s.shape = Shape::Prefix;
    s.fixed = tk[0].text;
  }
  return s;
}

// Wildcard matching with one backtracking point: on a mismatch the last
// star takes one more character. Linear in practice, O(n*m) at worst.
bool match_general(const Sequence& seq, const std::vector<CharClass>& classes, std::string_view name) {
  const auto& tokens = seq.tokens;
  std::size_t t = 0, p = 0;
  // npos means that no star has been met yet. For "a*bc" against "abxbc" the star first takes
  // nothing, then "b", then "bx", after which "bc" fits and both sides are used up. Remembering
  // the latest star is enough, since it can take up whatever an earlier one might have taken.
  std::size_t star_t = std::string_view::npos, star_p = 0;
  // Both sides must run out together. If only the pattern is used up, control falls through to the
  // retry below, which lets the last star take more.
  while (t < tokens.size() || p < name.size()) {
    if (t < tokens.size()) {
      const Token& tok = tokens[t];
      switch (tok.kind) {
        case TokenKind::Star:
          star_t = t++;
          star_p = p;
          continue;
        case TokenKind::Literal:
          if (name.substr(p).starts_with(tok.text)) {
            p += tok.text.size();
            ++t;
            continue;
          }
          break;
        case TokenKind::Any:
          if (p < name.size()) {
            p += char_length(name, p);
            ++t;
            continue;
          }
          break;
        case TokenKind::Class:
          if (p < name.size() && classes[tok.klass].contains(char_value(name, p))) {
            p += char_length(name, p);
            ++t;
            continue;
          }
          break;
      }
    }
    if (star_t == std::string_view::npos || star_p >= name.size()) return false;
    // Moves by a whole character, so that a following '?' or class is never tried in the middle of
    // a UTF-8 sequence.
    star_p += char_length(name, star_p);
    p = star_p;
    t = star_t + 1;
  }
  return true;
}

// The star in Suffix and Prefix may stand for nothing, so "*.cpp" also matches ".cpp".
bool match_sequence(const Sequence& seq, const std::vector<CharClass>& classes, std::string_view name) {
  switch (seq.shape) {
    case Shape::Exact: return name == seq.fixed;
    case Shape::Suffix: return name.ends_with(seq.fixed);
    case Shape::Prefix: return name.starts_with(seq.fixed);
    case Shape::General: return match_general(seq, classes, name);
  }
  return false;
}

}  // namespace

Expected<NameGlob> NameGlob::compile(std::string_view pattern, GlobSyntax syntax) {
  return compile_at(pattern, syntax, 0);
}

// Tokens refer to classes by index, so the parser fills the vector of the same program that
// receives the sequences. PathGlob passes the start of a component as `offset`, which makes
// messages count from the start of the whole path pattern.
Expected<NameGlob> NameGlob::compile_at(std::string_view pattern, GlobSyntax syntax, std::size_t offset) {
  auto program = std::make_shared<Program>();
  auto tree = Parser(pattern, syntax, program->classes, offset).parse();
  if (!tree) return std::unexpected(tree.error());
  auto flats = expand(*tree);
  if (!flats) return std::unexpected(flats.error());
  for (auto& flat : *flats) program->alternatives.push_back(finish(std::move(flat)));
  // Decided after expansion, so "a{b}c" with braces enabled also has a literal, "abc".
  if (program->alternatives.size() == 1 && program->alternatives[0].shape == Shape::Exact)
    program->literal = program->alternatives[0].fixed;
  return NameGlob(std::move(program));
}

bool NameGlob::matches(std::string_view name) const {
  for (const Sequence& seq : program_->alternatives)
    if (match_sequence(seq, program_->classes, name)) return true;
  return false;
}

// The pointer leads into the shared program and stays valid as long as some copy of this NameGlob
// holds it.
const std::string* NameGlob::literal() const { return program_->literal ? &*program_->literal : nullptr; }

// The split at '/' comes before any parsing of names, so a class cannot contain a slash: "a[/]b"
// fails with an unclosed class at offset 1.
Expected<PathGlob> PathGlob::compile(std::string_view pattern, PathGlobSyntax syntax) {
  PathGlob glob;
  glob.absolute_ = pattern.starts_with('/');
  std::size_t start = 0;
  // `start` may equal the size, which gives one last empty part for "a/" or for an empty pattern;
  // empty parts add no component.
  while (start <= pattern.size()) {
    std::size_t end = pattern.find('/', start);
    if (end == std::string_view::npos) end = pattern.size();
    const std::string_view part = pattern.substr(start, end - start);
    if (part == "**") {
      // "**/**" is the same as one "**".
      if (glob.components_.empty() || !glob.components_.back().recursive)
        glob.components_.push_back(Component{true, std::nullopt});
    } else if (!part.empty()) {
      std::string text(part);
      // The offset reported is that of the stars themselves: "a/b**" gives 3. With loose_stars the
      // text goes on to the name compiler, where finish() merges the two stars into one.
      if (const auto at = part.find("**"); at != std::string_view::npos) {
        if (!syntax.loose_stars)
          return std::unexpected(
              Error(fmt::format("'**' must be a whole path component at offset {}", start + at)));
      }
      // Braces are off, so '{' in a path pattern is an ordinary character.
      auto name = NameGlob::compile_at(text, GlobSyntax{false, syntax.escapes}, start);
      if (!name) return std::unexpected(name.error());
      glob.components_.push_back(Component{false, std::move(*name)});
    }
    start = end + 1;
  }
  return glob;
}

bool PathGlob::matches(std::string_view path) const {
  // Components of the path as views.
  std::vector<std::string_view> parts;
  // Empty parts are dropped as in compile(), so "a//b" is matched like "a/b".
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  // The name matcher's algorithm one level up: "**" is the star, a component
  // pattern the single character.
  const auto& comps = components_;
  std::size_t c = 0, p = 0;
  std::size_t star_c = std::string_view::npos, star_p = 0;
  while (c < comps.size() || p < parts.size()) {
    if (c < comps.size()) {
      if (comps[c].recursive) {
        star_c = c++;
        star_p = p;
        continue;
      }
      if (p < parts.size() && comps[c].name->matches(parts[p])) {
        ++c;
        ++p;
        continue;
      }
    }
    // Without an earlier "**", or once it has taken all remaining components, there is nothing
    // left to try.
    if (star_c == std::string_view::npos || star_p >= parts.size()) return false;
    p = ++star_p;
    c = star_c + 1;
  }
  return true;
}

}  // namespace qavo::file_search
