#pragma once
// A parsed JSON document that keeps what a free-form Value loses and the
// strict readers need: repeated keys, the members' order and, when it came
// from text, where each value stands in it.
//
// The tree is light: a node's strings view the text it was parsed from (or,
// when they held escapes, the document's own storage), and its children lie
// in a row in the document's storage. The text, or the Value a document was
// made from, must outlive the document.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/error.hpp"
#include "platform/json/value.hpp"

namespace qavo::json {

// The text of a string value; converts to a std::string for readers that
// keep a copy of it.
class Text : public std::string_view {
 public:
  constexpr Text() = default;
  constexpr Text(std::string_view s) : std::string_view(s) {}
  operator std::string() const { return std::string(data(), size()); }
};

struct Node {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  union {                 // the one that `kind` names
    std::uint64_t u = 0;  // Unsigned
    std::int64_t i;       // Signed (always negative when read from text)
    double f;             // Float
  };
  Text text;  // String
  // Array: the elements. Object: key, value, key, value ... (keys are
  // String nodes), in document order, repeated keys kept.
  std::span<const Node> items;
  // Byte offsets in the source text: the first character and one past the
  // last one. Zero when the node was made from a Value.
  std::size_t begin = 0;
  std::size_t end = 0;

  std::size_t member_count() const { return items.size() / 2; }
  const Node& key(std::size_t m) const { return items[2 * m]; }
  const Node& value(std::size_t m) const { return items[2 * m + 1]; }
};

// The root node and the storage of everything below it. Moving it keeps
// the nodes in place; copying it is not allowed (the copy's children would
// be the original's).
class Document : public Node {
 public:
  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // A copy of `nodes` in a row, which stays where it is while the document
  // grows (the children of one node).
  std::span<const Node> keep(std::span<const Node> nodes);
  // Room for `size` characters that stays where it is.
  char* chars(std::size_t size);
  // How many nodes the first row of storage holds once a container needs
  // one: a parser that can guess the document's size spares it later rows.
  void expect_nodes(std::size_t nodes) { first_size_ = nodes; }

 private:
  // Each row is filled up to its first capacity, never beyond.
  std::vector<Node> first_;
  std::vector<std::vector<Node>> more_;
  std::size_t first_size_ = 16;
  std::vector<std::unique_ptr<char[]>> texts_;
};

// Parses one JSON text (a value, optionally surrounded by white space),
// failing with the syntax message and its place ("expected `,` or `}` at
// line 1 column 8"). Strings must be valid UTF-8; containers may nest 128
// levels deep. Integers are kept exactly when they fit 64 bits.
std::expected<Document, Error> parse_node(std::string_view text);

// Free-form values: the text parsed as above (a repeated key keeps its last
// value), and the conversions between the two forms.
std::expected<Value, Error> parse(std::string_view text);
Document to_node(const Value& v);
Value to_value(const Node& n);
// A document is its root node (not a record, for value.hpp's to_value).
inline Value to_value(const Document& d) { return to_value(static_cast<const Node&>(d)); }

// The error `message` placed where a reader stands after consuming the first
// `consumed` bytes of `text`: the 1-based line, and as column the number of
// bytes consumed on that line (so the column of the last byte consumed).
Error error_at(std::string_view text, std::size_t consumed, std::string message);

}  // namespace qavo::json
