/*
 * Compiles a selector list in CSS style and tests elements of a parsed page against it. The parser
 * reads the text once from left to right, sharing one position among its methods, and the first
 * error ends the parse. Matching goes from right to left: the element must fit the last compound,
 * and its ancestors the ones before. Selecting walks the nodes below a scope and keeps those that
 * match.
 */
#include "platform/html/selector.hpp"
#include "platform/html/ascii.hpp"

#include <fmt/core.h>

#include <optional>
#include <utility>

namespace qavo::html {

// ---- compiled form ----

namespace {

// Exists is for a name alone, as in [href]; the others stand for =, ^=, $= and *= and compare with
// case.
enum class AttrOp { Exists, Equals, Prefix, Suffix, Contains };
enum class Combinator { Descendant, Child };

struct AttrTest {
  std::string name;  // lower-case
  AttrOp op = AttrOp::Exists;
  std::string value;
};

// For type and attribute names only; ids, classes and values keep their case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace

// "ul > li.x a, p" gives two entries in the list; the first has the compounds ul, li.x and a with
// the combinators Child and Descendant. A parsed entry has at least one compound and one
// combinator fewer than compounds, which matching relies on for its indexes.
struct Selector::Compiled {
  struct Compound {
    std::string type;  // lower-case; empty for any element
    std::vector<std::string> ids;
    std::vector<std::string> classes;
    std::vector<AttrTest> attrs;
  };
  // compounds[0] c[0] compounds[1] c[1] ... : the last compound is the subject.
  struct Complex {
    std::vector<Compound> compounds;
    std::vector<Combinator> combinators;
  };
  std::vector<Complex> list;
};

namespace {

using Compound = Selector::Compiled::Compound;
using Complex = Selector::Compiled::Complex;

// ---- parsing ----

bool is_ident_char(char c) {
  // Bytes from 0x80 up let UTF-8 names through undecoded; the cast is needed because char may be
  // signed.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The parse and read methods start at pos_ and, on success, leave it just after what they took.
// Callers check at_end() before peek(), which does not check itself.
class SelectorParser {
 public:
  explicit SelectorParser(std::string_view text) : s_(text) {}

  Expected<Selector::Compiled> run() {
    Selector::Compiled out;
    skip_space();
    if (at_end()) return fail("empty selector");
    for (;;) {
      auto complex = parse_complex();
      if (!complex) return std::unexpected(std::move(complex.error()));
      out.list.push_back(std::move(*complex));
      // parse_complex succeeds only at the end or at a comma, so the character skipped next is
      // sure to be the comma.
      if (at_end()) return out;
      ++pos_;  // the ","
      skip_space();
      if (at_end()) return fail("expected a selector after ',' at end of input");
    }
  }

 private:
  Expected<Complex> parse_complex() {
    Complex complex;
    for (;;) {
      auto compound = parse_compound();
      if (!compound) return std::unexpected(std::move(compound.error()));
      complex.compounds.push_back(std::move(*compound));
      // White space is itself the descendant combinator unless ">", a comma or the end follows, so
      // it has to be noted before looking further: "a b" is Descendant, "a > b" is Child.
      const bool had_space = skip_space();
      if (at_end() || peek() == ',') return complex;
      if (peek() == '>') {
        ++pos_;
        skip_space();
        complex.combinators.push_back(Combinator::Child);
      } else if (had_space) {
        complex.combinators.push_back(Combinator::Descendant);
      } else {
        // Reached by input such as "a*", where a second compound follows without a combinator.
        return unexpected_here();
      }
    }
  }

  Expected<Compound> parse_compound() {
    Compound c;
    // Tells "*", which leaves the type empty, from a compound with nothing in it, which is an
    // error, as after the ">" in "a >".
    bool any = false;
    if (!at_end() && peek() == '*') {
      ++pos_;
      any = true;
    } else if (starts_ident()) {
      c.type = lower(read_ident());
      any = true;
    }
    while (!at_end()) {
      const char ch = peek();
      if (ch == '.' || ch == '#') {
        ++pos_;
        if (!starts_ident()) return unexpected_here();
        (ch == '.' ? c.classes : c.ids).push_back(read_ident());
      } else if (ch == '[') {
        auto attr = parse_attribute();
        if (!attr) return std::unexpected(std::move(attr.error()));
        c.attrs.push_back(std::move(*attr));
      } else {
        break;
      }
      any = true;
    }
    if (!any) return unexpected_here();
    return c;
  }

  Expected<AttrTest> parse_attribute() {
    ++pos_;  // "["
    skip_space();
    if (!starts_ident()) return unexpected_here();
    AttrTest t;
    t.name = lower(read_ident());
    skip_space();
    if (at_end()) return unexpected_here();
    if (peek() == ']') {
      ++pos_;
      return t;
    }
    if (peek() == '=') {
      t.op = AttrOp::Equals;
      ++pos_;
    } else if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '=' &&
               (peek() == '^' || peek() == '$' || peek() == '*')) {
      // The operator is read from the first of its two characters, so pos_ may move only
      // afterwards.
      t.op = peek() == '^' ? AttrOp::Prefix : peek() == '$' ? AttrOp::Suffix : AttrOp::Contains;
      pos_ += 2;
    } else {
      // Other operators, such as "~=", are refused.
      return unexpected_here();
    }
    skip_space();
    if (at_end()) return unexpected_here();
    // An unquoted value must be an identifier: [a="5"] is accepted, [a=5] is not.
    if (peek() == '"' || peek() == '\'') {
      auto value = read_string();
      if (!value) return std::unexpected(std::move(value.error()));
      t.value = std::move(*value);
    } else if (starts_ident()) {
      t.value = read_ident();
    } else {
      return unexpected_here();
    }
    skip_space();
    if (at_end() || peek() != ']') return unexpected_here();
    ++pos_;
    return t;
  }

  // An identifier may not start with a digit, nor with "-" and a digit.
  bool starts_ident() const {
    if (at_end()) return false;
    const char c = peek();
    // A backslash needs a character after it to count as an escape.
    if (c == '\\') return pos_ + 1 < s_.size();
    if (!is_ident_char(c) || is_digit(c)) return false;
    if (c == '-' && pos_ + 1 < s_.size() && is_digit(s_[pos_ + 1])) return false;
    return true;
  }

  // A backslash takes the next character literally.
  std::string read_ident() {
    std::string out;
    while (!at_end()) {
      const char c = peek();
      // "a\.b" reads as "a.b". A backslash at the very end is left in place and stops the loop.
      if (c == '\\' && pos_ + 1 < s_.size()) {
        out += s_[pos_ + 1];
        pos_ += 2;
      } else if (is_ident_char(c)) {
        out += c;
        ++pos_;
      } else {
        break;
      }
    }
    return out;
  }

  Expected<std::string> read_string() {
    const char quote = peek();
    // The offset of the opening quote is kept for the error message, since by then pos_ is at the
    // end of the input.
    const std::size_t start = pos_++;
    std::string out;
    while (!at_end()) {
      const char c = s_[pos_++];
      // Only the kind of quote that opened the string ends it; the other kind is ordinary text.
      if (c == quote) return out;
      if (c == '\\' && !at_end()) {
        out += s_[pos_++];
      } else {
        out += c;
      }
    }
    return fail(fmt::format("unterminated string at offset {}", start));
  }

  bool skip_space() {
    const std::size_t start = pos_;
    while (!at_end() && is_space(peek())) ++pos_;
    return pos_ > start;
  }

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  std::unexpected<Error> unexpected_here() const {
    if (at_end()) return fail("unexpected end of input");
    return fail(fmt::format("unexpected character '{}' at offset {}", peek(), pos_));
  }
  static std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// ---- matching ----

Node parent_element(Node n) {
  Node p = n.parent();
  // An empty Node above the topmost element ends the ancestor loop in complex_matches.
  return p && p.is_element() ? p : Node();
}

bool attr_matches(const AttrTest& t, Node el) {
  const auto value = el.attr(t.name);
  if (!value) return false;
  if (t.op == AttrOp::Exists) return true;
  if (t.op == AttrOp::Equals) return *value == t.value;
  // An empty value matches nothing for the three partial tests, as in CSS; without this line
  // starts_with would accept any value. [a=""] has been decided above.
  if (t.value.empty()) return false;
  switch (t.op) {
    case AttrOp::Prefix: return value->starts_with(t.value);
    case AttrOp::Suffix: return value->ends_with(t.value);
    case AttrOp::Contains: return value->find(t.value) != std::string_view::npos;
    default: return false;
  }
}

bool compound_matches(const Compound& c, Node el) {
  if (!el.is_element()) return false;
  if (!c.type.empty() && el.tag() != c.type) return false;
  for (const auto& id : c.ids) {
    // All ids must equal the one attribute, so "#a#b" matches nothing.
    if (el.attr_or_empty("id") != id) return false;
  }
  for (const auto& cls : c.classes) {
    if (!el.has_class(cls)) return false;
  }
  for (const auto& a : c.attrs) {
    if (!attr_matches(a, el)) return false;
  }
  return true;
}

// Whether compounds[0..=index] match with compounds[index] at `el`. Recursion
// is bounded by the selector's length, not by the document's depth.
bool complex_matches(const Complex& cx, std::size_t index, Node el) {
  if (!compound_matches(cx.compounds[index], el)) return false;
  if (index == 0) return true;
  if (cx.combinators[index - 1] == Combinator::Child) {
    Node p = parent_element(el);
    return p && complex_matches(cx, index - 1, p);
  }
  // Each ancestor may have to be tried, not just the nearest that fits: for "div > section a" the
  // inner section may lie in an article while an outer one lies in a div.
  for (Node a = parent_element(el); a; a = parent_element(a)) {
    if (complex_matches(cx, index - 1, a)) return true;
  }
  return false;
}

}  // namespace

Expected<Selector> Selector::parse(std::string_view text) {
  auto compiled = SelectorParser(text).run();
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return Selector(std::make_shared<const Compiled>(std::move(*compiled)));
}

bool Selector::matches(Node element) const {
  if (!element.is_element()) return false;
  for (const auto& cx : compiled_->list) {
    // One matching entry of the comma-separated list is enough.
    if (complex_matches(cx, cx.compounds.size() - 1, element)) return true;
  }
  return false;
}

std::vector<Node> Selector::select(Node scope) const {
  std::vector<Node> out;
  // The walk starts below the scope, so the scope itself is not returned. Matching still looks at
  // ancestors above it, so "body p" can match within a scope inside the body.
  for (Node n = next_in_subtree(scope, scope); n; n = next_in_subtree(n, scope)) {
    if (matches(n)) out.push_back(n);
  }
  return out;
}

Node Selector::select_first(Node scope) const {
  for (Node n = next_in_subtree(scope, scope); n; n = next_in_subtree(n, scope)) {
    if (matches(n)) return n;
  }
  // An empty Node means that nothing matched.
  return {};
}

// Compiles the selector on each call; an error means a bad selector, while no match is an empty
// vector. For repeated use, parse once and keep the Selector.
Expected<std::vector<Node>> select(Node scope, std::string_view selector) {
  auto compiled = Selector::parse(selector);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return compiled->select(scope);
}

// Success can still hold an empty Node, so callers must check both the result and the node.
Expected<Node> select_first(Node scope, std::string_view selector) {
  auto compiled = Selector::parse(selector);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return compiled->select_first(scope);
}

}  // namespace qavo::html
