#pragma once
// The value a reader is reading: a node of a parsed document, how it is read
// (from text, from a free-form Value, or from content already taken apart)
// and, for text, the source from which error places are computed.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/json/error.hpp"
#include "platform/json/node.hpp"
#include "platform/json/value.hpp"

namespace qavo::json {

using Status = std::expected<void, Error>;
template <class T>
using Expected = std::expected<T, Error>;

struct Member;

// One value being read: a node of a parsed document, how it is being read,
// and (for text) the source that places errors.
class In {
 public:
  enum class Mode : std::uint8_t {
    text,      // straight from text: errors are placed
    value,     // from a free-form Value: errors have no place
    buffered,  // taken apart already (a tagged variant's fields, an untagged
               // attempt): no place; the enclosing container places the error
  };

  In(const Node& node, Mode mode, std::string_view source = {})
      : node_(&node), source_(source), mode_(mode) {}

  Mode mode() const { return mode_; }
  Node::Kind kind() const { return node_->kind; }
  bool is_null() const { return kind() == Node::Kind::Null; }
  bool is_string() const { return kind() == Node::Kind::String; }
  bool is_array() const { return kind() == Node::Kind::Array; }
  bool is_object() const { return kind() == Node::Kind::Object; }
  // The text of a string; nullptr for any other kind.
  const Text* string() const { return is_string() ? &node_->text : nullptr; }
  const Node& node() const { return *node_; }

  // Object members in document order, repeated keys included.
  class Members;
  Members members() const;
  // The first member with this key.
  std::optional<In> find(std::string_view key) const;

  // Array elements.
  std::size_t size() const;
  In operator[](std::size_t i) const;

  // The value as a free-form Value (a repeated key keeps its last value).
  Value to_value() const;

  // The same value read as buffered content.
  In buffered() const;
  // This object without the members named `key`; this array without its first element.
  In without_key(std::string_view key) const;
  In without_first() const;

  // Errors about this value, placed as a streaming reader places them: a
  // scalar after its last byte, a container before its opening bracket (for
  // a type mismatch) or after its closing one (for what is missing in it).
  Error invalid_type(std::string_view expected) const;
  Error invalid_value(std::string_view expected) const;
  Error invalid_length(std::size_t length, std::string_view expected) const;
  Error missing_field(std::string_view field) const;
  Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected) const;
  Error error(std::string message) const;
  // A repeated key of this object, placed after the key.
  Error duplicate_field(const Member& m, std::string_view field) const;
  // An array holding more elements than the `expected` that were read.
  Error too_many_elements(std::size_t expected) const;
  // An error of a member's or element's reading that has no place yet takes
  // the place where this container's reading stops.
  Error after_member(const Member& m, Error e) const;
  Error after_element(std::size_t i, Error e) const;

 private:
  Error place(std::string message, std::size_t consumed) const;
  Error at_end(std::string message) const;
  Error mismatch(std::string message) const;
  bool skipped(std::size_t m) const { return !skip_key_.empty() && node_->key(m).text == skip_key_; }
  std::size_t first() const { return skip_first_ ? 1 : 0; }
  Member member(std::size_t m) const;

  const Node* node_;
  std::string_view source_;
  Mode mode_;
  bool skip_first_ = false;
  std::string_view skip_key_;
};

// A member of an object being read.
struct Member {
  std::string_view key;
  In name;  // the key as a string value
  In value;
  std::size_t index;  // among all members of the object
};

class In::Members {
 public:
  class iterator {
   public:
    iterator(const In* in, std::size_t m) : in_(in), m_(m) { skip(); }
    Member operator*() const { return in_->member(m_); }
    iterator& operator++() {
      ++m_;
      skip();
      return *this;
    }
    bool operator==(const iterator& o) const { return m_ == o.m_; }

   private:
    void skip() {
      while (m_ < in_->node_->member_count() && in_->skipped(m_)) ++m_;
    }
    const In* in_;
    std::size_t m_;
  };

  explicit Members(In in) : in_(in) {}
  iterator begin() const { return {&in_, 0}; }
  iterator end() const { return {&in_, in_.is_object() ? in_.node_->member_count() : 0}; }

 private:
  In in_;
};

inline In::Members In::members() const { return Members(*this); }

// The texts of the conventional messages.
std::string describe(
    const Node& n);  // string "x", integer `5`, floating point `1.5`, boolean `true`, null, sequence, map
std::string one_of(std::span<const std::string_view> names);  // `a` | `a` or `b` | one of `a`, `b`, `c`

}  // namespace qavo::json
