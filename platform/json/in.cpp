/*
 * Gives readers a light view of a parsed node and words their errors, placed at the byte where a
 * streaming parser would have stopped. A view holds a node pointer, the source text, a mode and
 * two skip settings, so narrowing it copies the view and leaves the document untouched; node and
 * source must outlive it. Only text mode turns a byte count into a line and column. In the other
 * modes an error leaves without a place, and after_member() or after_element() of an enclosing
 * text container supplies one.
 */
#include "platform/json/in.hpp"

#include <cassert>
#include <cmath>

#include "platform/json/utf8.hpp"
#include "platform/json/write.hpp"

namespace qavo::json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Returns s.size() when only white space is left, so callers check the bound before looking at the
// byte.
std::size_t skip_ws(std::string_view s, std::size_t i) {
  while (i < s.size() && is_ws(s[i])) ++i;
  return i;
}

// A string in the quoted, escaped form of the messages: "a\"b\n".
std::string debug_quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    unsigned cp = c;
    std::size_t len = 1;
    if (c >= 0x80) {
      const detail::Utf8Step step = detail::utf8_step(s, i);
      len = step.length;
      if (!step.valid) {
        // Invalid bytes appear as U+FFFD, which keeps the message valid UTF-8.
        out += "\xEF\xBF\xBD";
        i += len;
        continue;
      }
      // The masks strip the length bits of the lead byte and each further byte adds six bits: C3
      // A9 gives (0x03 << 6) | 0x29 = 0xE9.
      cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    switch (cp) {
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          out += "\\u{";
          if (cp >= 0x10) out.push_back(kHex[cp >> 4]);
          out.push_back(kHex[cp & 0xF]);
          out += "}";
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += "\"";
  return out;
}

std::string float_text(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  return format_double(f);
}

}  // namespace

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Node::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
    case Node::Kind::Float: return "floating point `" + float_text(n.f) + "`";
    case Node::Kind::String: return "string " + debug_quote(n.text);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "null";
}

// An empty list would give a bare "one of ", so unknown_variant() handles that case itself.
std::string one_of(std::span<const std::string_view> names) {
  const auto tick = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + tick(names[i]);
  return out;
}

// The index counts skipped members too, since the error methods use it to find the key or value in
// the node again.
Member In::member(std::size_t m) const {
  return Member{node_->key(m).text, In(node_->key(m), mode_, source_), In(node_->value(m), mode_, source_),
                m};
}

std::optional<In> In::find(std::string_view key) const {
  for (const Member& m : members())
    if (m.key == key) return m.value;
  return std::nullopt;
}

// With the first element skipped, three items count as two and operator[](0) is the second item.
std::size_t In::size() const { return is_array() ? node_->items.size() - first() : 0; }

In In::operator[](std::size_t i) const {
  assert(i < size());
  return In(node_->items[first() + i], mode_, source_);
}

Value In::to_value() const {
  // The node knows nothing of the skip settings, so a narrowed view is rebuilt member by member;
  // assigning through [] lets the last of repeated keys win, whereas find() takes the first.
  if (is_object() && !skip_key_.empty()) {
    Value out = Value::object();
    for (const Member& m : members()) out[std::string(m.key)] = json::to_value(m.value.node());
    return out;
  }
  if (is_array() && skip_first_) {
    Value out = Value::array();
    for (std::size_t i = 0; i < size(); ++i) out.push_back(json::to_value((*this)[i].node()));
    return out;
  }
  return json::to_value(*node_);
}

In In::buffered() const {
  In out = *this;
  out.mode_ = Mode::buffered;
  return out;
}

// One key is held at a time: a second call replaces the first, and an empty key skips nothing. The
// key's text is not copied and must outlive the view.
In In::without_key(std::string_view key) const {
  In out = *this;
  out.skip_key_ = key;
  return out;
}

In In::without_first() const {
  In out = *this;
  // Stays false for an empty array, where size() would otherwise compute 0 - 1 and wrap.
  out.skip_first_ = is_array() && !node_->items.empty();
  return out;
}

// `consumed` is the number of source bytes the reader has taken when it fails.
Error In::place(std::string message, std::size_t consumed) const {
  if (mode_ != Mode::text) return Error(std::move(message));
  return error_at(source_, consumed, std::move(message));
}

Error In::at_end(std::string message) const { return place(std::move(message), node_->end); }

// A mismatched container is refused on sight of its bracket, before it is read.
Error In::mismatch(std::string message) const {
  return place(std::move(message), is_array() || is_object() ? node_->begin : node_->end);
}

Error In::invalid_type(std::string_view expected) const {
  return mismatch("invalid type: " + describe(*node_) + ", expected " + std::string(expected));
}

Error In::invalid_value(std::string_view expected) const {
  return mismatch("invalid value: " + describe(*node_) + ", expected " + std::string(expected));
}

Error In::invalid_length(std::size_t length, std::string_view expected) const {
  return at_end("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

Error In::missing_field(std::string_view field) const {
  return at_end("missing field `" + std::string(field) + "`");
}

Error In::unknown_variant(std::string_view variant, std::span<const std::string_view> expected) const {
  std::string text = "unknown variant `" + std::string(variant) + "`, ";
  text += expected.empty() ? "there are no variants" : "expected " + one_of(expected);
  return at_end(std::move(text));
}

Error In::error(std::string message) const { return at_end(std::move(message)); }

// The reader stops after the key and the white space before its colon.
Error In::duplicate_field(const Member& m, std::string_view field) const {
  // For {"a":1,"a" :2} the second key ends at byte 10 and the space moves the place to 11.
  std::string text = "duplicate field `" + std::string(field) + "`";
  if (mode_ != Mode::text) return Error(std::move(text));
  return place(std::move(text), skip_ws(source_, node_->key(m.index).end));
}

// Needs size() > expected, as text mode looks at the element with that index. For [1,2,3] with two
// expected, the extra element begins at byte 5 and the place is 6; buffered content says "invalid
// length 3, expected 2 elements in sequence" instead.
Error In::too_many_elements(std::size_t expected) const {
  const std::size_t length = size();
  switch (mode_) {
    case Mode::text:
      // The first extra element is seen where a closing bracket was due.
      return place("trailing characters", (*this)[expected].node().begin + 1);
    case Mode::value:
      return Error("invalid length " + std::to_string(length) + ", expected fewer elements in array");
    case Mode::buffered: break;
  }
  return Error("invalid length " + std::to_string(length) + ", expected " + std::to_string(expected) +
               (expected == 1 ? " element in sequence" : " elements in sequence"));
}

// After a failed member the reader skips white space and takes a closing
// brace, if that is what follows.
Error In::after_member(const Member& m, Error e) const {
  // A place set deeper inside is kept. Outside text mode the error passes on unplaced, for a
  // container further out to place.
  if (mode_ != Mode::text || e.has_position()) return e;
  std::size_t k = skip_ws(source_, node_->value(m.index).end);
  // In {"a":1 } the value ends at byte 6, the space leads to 7 and the brace makes it 8. A comma
  // is not taken here, unlike after an array element.
  if (k < source_.size() && source_[k] == '}') ++k;
  return place(e.message(), k);
}

// After a failed element the reader skips white space and takes a closing
// bracket, or a comma and the white space after it.
Error In::after_element(std::size_t i, Error e) const {
  if (mode_ != Mode::text || e.has_position()) return e;
  // For [1, 2] a failure in element 0 starts at byte 2, takes the comma and the space and is
  // placed at 4; one in element 1 takes the bracket and is placed at 6.
  std::size_t k = skip_ws(source_, (*this)[i].node().end);
  if (k < source_.size() && source_[k] == ']')
    ++k;
  else if (k < source_.size() && source_[k] == ',')
    k = skip_ws(source_, k + 1);
  return place(e.message(), k);
}

}  // namespace qavo::json
