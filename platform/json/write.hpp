#pragma once
// JSON text from documents and records.
//
// Numbers: integers as they are; doubles in their shortest round-trip form
// with a decimal point or an exponent (1.0, 0.1, 1e20, 1.5e-7); 32-bit floats
// reach the document already widened, so 0.8f is written 0.800000011920929;
// NaN and the infinities are written as null. Strings: UTF-8 as it is, with
// \" \\ \b \f \n \r \t and \u00XX for the other control characters; bytes
// that are not valid UTF-8 are written as U+FFFD (one per maximal invalid
// sequence), so writing never fails.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace qavo::json {

// Compact text: no white space at all.
std::string dump(const Value& v);
std::string dump(const Ordered& v);
// Pretty text: two-space indent, one member or element per line, ": " after
// keys, {} and [] for empty containers, no line break at the end.
std::string pretty(const Value& v);
std::string pretty(const Ordered& v);

// Appends the pretty text of `v` as it reads nested `depth` levels deep in a
// pretty document (its inner lines indented by 2 * (depth + 1) spaces), so
// that a large document can be written piece by piece.
void append_pretty(std::string& out, const Value& v, int depth);

// Pretty text written token by token, laid out exactly as pretty() lays out
// the same document, for records too large to build as a tree first. Each
// member is key() then its value; each element is element() then its value.
class PrettyWriter {
 public:
  // `depth`: how deep the first value stands, as for append_pretty.
  PrettyWriter(std::string& out, int depth) : out_(out), depth_(depth) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);
  void element() { next(); }

  void string(std::string_view s);
  // A member whose value is a string.
  void field(std::string_view k, std::string_view s) {
    key(k);
    string(s);
  }
  void boolean(bool b) { out_.append(b ? "true" : "false"); }
  void null() { out_.append("null"); }
  void value(const Value& v) { append_pretty(out_, v, depth_); }

 private:
  void open(char bracket);
  void close(char bracket);
  void next();

  std::string& out_;
  int depth_;          // of the value written next
  bool first_ = true;  // nothing written yet in the innermost open container
};

// Appends `s` as a JSON string literal, quotes included.
void append_quoted(std::string& out, std::string_view s);

// Appends the compact text of `v`, as dump() writes it.
void append_compact(std::string& out, const Value& v);

// Compact text written token by token, for a document built straight from
// records with no tree in between: the text dump() gives for the same
// document, members in the order written. The commas come by themselves:
// each key and each value after the first in its container is preceded by
// one, a value right after its key is not.
class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);

  void string(std::string_view s) {
    separate();
    append_quoted(out_, s);
  }
  // A member whose value is a string.
  void field(std::string_view k, std::string_view s) {
    key(k);
    string(s);
  }
  void boolean(bool b) {
    separate();
    out_.append(b ? "true" : "false");
  }
  void null() {
    separate();
    out_.append("null");
  }
  void unsigned_integer(std::uint64_t v);
  // Written as format_double writes it ("null" when not finite).
  void floating(double v);
  void value(const Value& v) {
    separate();
    append_compact(out_, v);
  }
  // Not converted on the quiet: a document in insertion order is copied whole to become a Value.
  void value(const Ordered& v) = delete;
  // JSON text written elsewhere (by this writer or by dump()), as it is.
  void raw(std::string_view text) {
    separate();
    out_.append(text);
  }

 private:
  void separate() {
    if (!first_) out_.push_back(',');
    first_ = false;
  }
  void open(char bracket) {
    separate();
    out_.push_back(bracket);
    first_ = true;
  }
  void close(char bracket) {
    out_.push_back(bracket);
    first_ = false;
  }

  std::string& out_;
  bool first_ = true;  // nothing written yet in the innermost open container, or a key just written
};

// A record (anything with a to_json writer), in its declaration order.
template <class T>
requires(!kIsDocument<T>) std::string dump(const T& record) { return dump(Ordered(record)); }
template <class T>
requires(!kIsDocument<T>) std::string pretty(const T& record) { return pretty(Ordered(record)); }

// The text of one double as the writer writes it ("null" when not finite).
std::string format_double(double v);
// The double nearest to the float's shortest decimal text, which the writer
// then writes as that text: a 32-bit field goes out as 0.8, not as the
// widened 0.800000011920929.
double shortest_double(float v);
// A JSON string literal, quotes included.
std::string quote(std::string_view s);

}  // namespace qavo::json
