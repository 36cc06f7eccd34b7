#pragma once
// A parsed JSON document that keeps what a free-form Value loses and the
// strict readers need: repeated keys, the members' order and, when it came
// from text, where each value stands in it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/error.hpp"
#include "platform/json/value.hpp"

namespace qavo::json {

struct Node {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Signed (always negative when read from text)
  double f = 0;         // Float
  std::string text;     // String
  // Array: the elements. Object: key, value, key, value ... (keys are
  // String nodes), in document order, repeated keys kept.
  std::vector<Node> items;
  // Byte offsets in the source text: the first character and one past the
  // last one. Zero when the node was made from a Value.
  std::size_t begin = 0;
  std::size_t end = 0;

  std::size_t member_count() const { return items.size() / 2; }
  const Node& key(std::size_t m) const { return items[2 * m]; }
  const Node& value(std::size_t m) const { return items[2 * m + 1]; }
};

// Parses one JSON text (a value, optionally surrounded by white space),
// failing with the syntax message and its place ("expected `,` or `}` at
// line 1 column 8"). Strings must be valid UTF-8; containers may nest 128
// levels deep. Integers are kept exactly when they fit 64 bits.
std::expected<Node, Error> parse_node(std::string_view text);

// Free-form values: the text parsed as above (a repeated key keeps its last
// value), and the conversions between the two forms.
std::expected<Value, Error> parse(std::string_view text);
Node to_node(const Value& v);
Value to_value(const Node& n);

// The error `message` placed where a reader stands after consuming the first
// `consumed` bytes of `text`: the 1-based line, and as column the number of
// bytes consumed on that line (so the column of the last byte consumed).
Error error_at(std::string_view text, std::size_t consumed, std::string message);

}  // namespace qavo::json
