// The JSON text parser (RFC 8259):
//
//   text    = ws value ws
//   value   = "null" | "true" | "false" | number | string | array | object
//   array   = "[" ws [ value ws *( "," ws value ws ) ] "]"
//   object  = "{" ws [ member ws *( "," ws member ws ) ] "}"
//   member  = string ws ":" ws value
//   number  = [ "-" ] ( "0" | digit1-9 *digit ) [ "." 1*digit ] [ ( "e" | "E" ) [ "+" | "-" ] 1*digit ]
//   string  = '"' *( unescaped | "\" ( '"' | "\" | "/" | "b" | "f" | "n" | "r" | "t" | "u" 4hex ) ) '"'
//   ws      = *( " " | "\t" | "\n" | "\r" )
//
// Errors carry the conventional messages and are placed like a streaming
// reader places them: after the bytes consumed when the fault was seen, and
// for faults found by looking at the next byte, after that byte too.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/node.hpp"
#include "platform/json/utf8.hpp"
#include "platform/json/word_scan.hpp"
#include "platform/text/utf8.hpp"

namespace qavo::json {
namespace {

constexpr int kMaxDepth = 128;
constexpr int kEnd = -1;

using detail::kOnes;
using detail::kTops;
using detail::word_at;

class Parser {
 public:
  Parser(std::string_view s, Document& doc, std::vector<Node>& stack) : s_(s), doc_(doc), stack_(stack) {
    // A message of short keys and values takes six to eight bytes of text a
    // node: at one node per four bytes a small document fits its first row,
    // and a large one starts with a few pages and grows.
    doc_.expect_nodes(std::clamp<std::size_t>(s.size() / 4, 16, 256));
  }

  bool document() {
    if (!value(doc_)) return false;
    if (peek_ws() != kEnd) return fail_peek("trailing characters");
    return true;
  }

  Error error() && { return std::move(*error_); }

 private:
  bool fail(const char* message, std::size_t consumed) {
    error_ = error_at(s_, consumed, message);
    return false;
  }
  // The fault was seen in the bytes already consumed.
  bool fail_here(const char* message) { return fail(message, i_); }
  // The fault is the next byte, which counts as seen.
  bool fail_peek(const char* message) { return fail(message, std::min(i_ + 1, s_.size())); }

  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : kEnd; }
  int peek_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ') {
        skip_spaces();
      } else if (c == '\n' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
    return peek();
  }
  void skip_spaces() {
    for (; i_ + 8 <= s_.size(); i_ += 8) {
      if (const std::uint64_t others = word_at(s_, i_) ^ (kOnes * ' ')) {
        i_ += static_cast<std::size_t>(std::countr_zero(others)) / 8;
        return;
      }
    }
    while (i_ < s_.size() && s_[i_] == ' ') ++i_;
  }
  static bool is_digit(int c) { return c >= '0' && c <= '9'; }

  bool value(Node& n) {
    const int c = peek_ws();
    if (c == kEnd) return fail_peek("EOF while parsing a value");
    n.begin = i_;
    bool ok = false;
    switch (c) {
      case 'n':
        n.kind = Node::Kind::Null;
        ok = ident("null");
        break;
      case 't':
        n.kind = Node::Kind::Bool;
        n.boolean = true;
        ok = ident("true");
        break;
      case 'f':
        n.kind = Node::Kind::Bool;
        ok = ident("false");
        break;
      case '"':
        ++i_;
        n.kind = Node::Kind::String;
        ok = string(n.text);
        break;
      case '[':
      case '{':
        if (++depth_ > kMaxDepth) return fail_peek("recursion limit exceeded");
        ++i_;
        ok = c == '[' ? array(n) : object(n);
        --depth_;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          ok = number(n);
          break;
        }
        return fail_peek("expected value");
    }
    n.end = i_;
    return ok;
  }

  bool ident(std::string_view word) {
    ++i_;  // the first letter was seen by value()
    for (char expected : word.substr(1)) {
      if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
      if (s_[i_++] != expected) return fail_here("expected ident");
    }
    return true;
  }

  bool number(Node& n) {
    const std::size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
    const char first = s_[i_++];
    if (first == '0') {
      if (is_digit(peek())) return fail_peek("invalid number");
    } else if (first >= '1' && first <= '9') {
      while (is_digit(peek())) ++i_;
    } else {
      return fail_here("invalid number");
    }
    const std::size_t int_end = i_;
    bool is_float = false;
    if (peek() == '.') {
      ++i_;
      is_float = true;
      const std::size_t frac = i_;
      while (is_digit(peek())) ++i_;
      if (i_ == frac) return fail_peek(peek() == kEnd ? "EOF while parsing a value" : "invalid number");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      is_float = true;
      if (peek() == '+' || peek() == '-') ++i_;
      if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
      if (!is_digit(static_cast<unsigned char>(s_[i_++]))) return fail_here("invalid number");
      while (is_digit(peek())) ++i_;
    }

    if (!is_float) {
      const std::string_view digits =
          s_.substr(negative ? start + 1 : start, int_end - (negative ? start + 1 : start));
      std::uint64_t magnitude = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (r.ec == std::errc()) {
        if (!negative) {
          n.kind = Node::Kind::Unsigned;
          n.u = magnitude;
          return true;
        }
        // "-0" is the float -0.0, like every negative integer outside i64.
        if (magnitude != 0 && magnitude <= std::uint64_t{1} << 63) {
          n.kind = Node::Kind::Signed;
          n.i = static_cast<std::int64_t>(0 - magnitude);
          return true;
        }
      }
    }
    return float_number(n, s_.substr(start, i_ - start));
  }

  bool float_number(Node& n, std::string_view text) {
    n.kind = Node::Kind::Float;
    auto r = std::from_chars(text.data(), text.data() + text.size(), n.f);
    if (r.ec == std::errc()) return true;
    // Out of range: too large is an error, too small reads as zero.
    if (decimal_magnitude(text) > 0) return fail_here("number out of range");
    n.f = text.front() == '-' ? -0.0 : 0.0;
    return true;
  }

  // The power of ten of the first significant digit of a valid number text,
  // plus one; saturated far outside the range of doubles.
  static long decimal_magnitude(std::string_view text) {
    std::size_t k = text.front() == '-' ? 1 : 0;
    long point = 0;  // position of the decimal point relative to the first significant digit
    bool seen_digit = false, after_point = false;
    for (; k < text.size() && text[k] != 'e' && text[k] != 'E'; ++k) {
      const char c = text[k];
      if (c == '.') {
        after_point = true;
      } else if (!seen_digit && c == '0') {
        if (after_point) --point;
      } else {
        seen_digit = true;
        if (!after_point) ++point;
      }
    }
    long exp = 0;
    if (k < text.size()) {
      ++k;
      bool neg = false;
      if (text[k] == '+' || text[k] == '-') neg = text[k++] == '-';
      for (; k < text.size(); ++k) exp = std::min(exp * 10 + (text[k] - '0'), 100000L);
      if (neg) exp = -exp;
    }
    return point + exp;
  }

  // After the opening quote. The text is a view of the source, unless an
  // escape makes it differ: then it is written to the document's storage.
  bool string(Text& out) {
    const std::size_t first = i_;
    char* unescaped = nullptr;  // where the text starts, once an escape was seen
    std::uint64_t high = 0;     // the bytes of the plain runs, or-ed: any top bit calls for the UTF-8 check
    while (true) {
      const std::size_t j = plain_run(i_, high);
      if (unescaped) put(s_.substr(i_, j - i_));
      i_ = j;
      if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
      const char c = s_[i_++];
      if (c == '"') break;
      if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (!unescaped) {
        unescaped = begin_unescaped(first);
        put(s_.substr(first, i_ - 1 - first));
      }
      if (!escape()) return false;
    }
    // Escapes are ASCII, so the raw text is valid UTF-8 exactly when the
    // unescaped one is.
    const std::string_view raw = s_.substr(first, i_ - 1 - first);
    if ((high & kTops) && detail::first_invalid_utf8(raw) != raw.size())
      return fail_here("invalid unicode code point");
    out = unescaped ? std::string_view(unescaped, static_cast<std::size_t>(out_ - unescaped)) : raw;
    return true;
  }

  // The end of the run of plain string bytes from `j`; its bytes are or-ed
  // into `high`.
  std::size_t plain_run(std::size_t j, std::uint64_t& high) const { return detail::plain_run(s_, j, high); }

  // Unescaped text is never longer than its source, so the storage taken at
  // the first escape holds the rest of the document's unescaped strings.
  char* begin_unescaped(std::size_t from) {
    if (!out_) out_ = doc_.chars(s_.size() - from);
    return out_;
  }
  void put(char c) { *out_++ = c; }
  void put(std::string_view bytes) {
    if (bytes.empty()) return;
    std::memcpy(out_, bytes.data(), bytes.size());
    out_ += bytes.size();
  }

  // After the backslash.
  bool escape() {
    if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
    switch (s_[i_++]) {
      case '"': put('"'); return true;
      case '\\': put('\\'); return true;
      case '/': put('/'); return true;
      case 'b': put('\b'); return true;
      case 'f': put('\f'); return true;
      case 'n': put('\n'); return true;
      case 'r': put('\r'); return true;
      case 't': put('\t'); return true;
      case 'u': return unicode_escape();
      default: return fail_here("invalid escape");
    }
  }

  bool hex4(unsigned& v) {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return fail_here("EOF while parsing a string");
    }
    // All four are consumed before a bad digit is reported.
    v = 0;
    bool ok = true;
    for (char c : s_.substr(i_, 4)) {
      unsigned d = 0;
      if (c >= '0' && c <= '9')
        d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = static_cast<unsigned>(c - 'A' + 10);
      else
        ok = false;
      v = v * 16 + d;
    }
    i_ += 4;
    return ok || fail_here("invalid escape");
  }

  // After "\u". A surrogate must come as a leading one followed by an
  // escaped trailing one.
  bool unicode_escape() {
    unsigned n = 0;
    if (!hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone trailing surrogate in hex escape");
    if (n >= 0xD800 && n <= 0xDBFF) {
      for (char expected : {'\\', 'u'}) {
        if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
        if (s_[i_++] != expected) return fail_here("unexpected end of hex escape");
      }
      unsigned low = 0;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
      n = 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00);
    }
    std::string encoded;  // at most four bytes: no allocation
    text::append_utf8(encoded, static_cast<char32_t>(n));
    put(encoded);
    return true;
  }

  // After "[". The elements gather on the stack and are kept in a row
  // once all are read; a nested container's gather above them meanwhile.
  bool array(Node& n) {
    n.kind = Node::Kind::Array;
    const std::size_t base = stack_.size();
    for (bool first = true;; first = false) {
      int c = peek_ws();
      if (c == ']') {
        ++i_;
        return close(n, base);
      }
      if (c == kEnd) return fail_peek("EOF while parsing a list");
      if (!first) {
        if (c != ',') return fail_peek("expected `,` or `]`");
        ++i_;
        c = peek_ws();
        if (c == ']') return fail_peek("trailing comma");
      }
      Node item;
      if (!value(item)) return false;
      stack_.push_back(item);
    }
  }

  // After "{". Keys and values gather on the stack as the elements do.
  bool object(Node& n) {
    n.kind = Node::Kind::Object;
    const std::size_t base = stack_.size();
    for (bool first = true;; first = false) {
      int c = peek_ws();
      if (c == '}') {
        ++i_;
        return close(n, base);
      }
      if (c == kEnd) return fail_peek("EOF while parsing an object");
      if (!first) {
        if (c != ',') return fail_peek("expected `,` or `}`");
        ++i_;
        c = peek_ws();
      }
      if (c == '}') return fail_peek("trailing comma");
      if (c == kEnd) return fail_peek("EOF while parsing a value");
      if (c != '"') return fail_peek("key must be a string");
      Node key;
      key.kind = Node::Kind::String;
      key.begin = i_++;
      if (!string(key.text)) return false;
      key.end = i_;
      stack_.push_back(key);
      c = peek_ws();
      if (c == kEnd) return fail_peek("EOF while parsing an object");
      if (c != ':') return fail_peek("expected `:`");
      ++i_;
      Node item;
      if (!value(item)) return false;
      stack_.push_back(item);
    }
  }

  bool close(Node& n, std::size_t base) {
    n.items = doc_.keep(std::span(stack_).subspan(base));
    stack_.resize(base);
    return true;
  }

  std::string_view s_;
  Document& doc_;
  std::vector<Node>& stack_;  // the children of the open containers
  char* out_ = nullptr;       // the end of the unescaped text written so far
  std::size_t i_ = 0;
  int depth_ = 0;
  std::optional<Error> error_;
};

}  // namespace

std::expected<Document, Error> parse_node(std::string_view text) {
  // The thread's gathering room for children is kept from one parse to the
  // next (a parse never waits, nor parses another text meanwhile), so a
  // document no larger than the ones before costs no allocation for it.
  constexpr std::size_t kKeptNodes = 1024;
  thread_local std::vector<Node> stack;
  struct Spent {
    std::vector<Node>& stack;
    ~Spent() {
      stack.clear();
      if (stack.capacity() > kKeptNodes) stack = {};
    }
  } spent{stack};
  Document doc;
  Parser p(text, doc, stack);
  if (!p.document()) return std::unexpected(std::move(p).error());
  return doc;
}

std::expected<Value, Error> parse(std::string_view text) {
  auto node = parse_node(text);
  if (!node) return std::unexpected(std::move(node).error());
  return to_value(*node);
}

}  // namespace qavo::json
