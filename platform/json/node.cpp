/*
 * Stores the nodes of a Document in rows that never move, and converts between the three forms of
 * JSON data: node trees, Values and Ordered values. Going into nodes, children gather on one
 * shared stack and are copied into the document through keep() when their container is complete,
 * so inner rows are stored before outer ones. Going out of nodes, every string is copied, so the
 * Value no longer depends on the document. Value and Ordered convert into each other by consuming
 * their source. All conversions recurse once per nesting level.
 */
#include "platform/json/node.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace qavo::json {

Error error_at(std::string_view text, std::size_t consumed, std::string message) {
  const std::string_view before = text.substr(0, consumed);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  return Error(std::move(message), static_cast<int>(line), static_cast<int>(consumed - line_start));
}

std::span<const Node> Document::keep(std::span<const Node> nodes) {
  // Chunks grow with the document, up to a size past which doubling would
  // only leave more of the last one unused.
  constexpr std::size_t kLargestChunk = std::size_t{1} << 14;
  if (nodes.empty()) return {};
  std::vector<Node>* chunk = more_.empty() ? &first_ : &more_.back();
  // The first row is reserved only here, so expect_nodes() has an effect only before the first
  // non-empty container is kept.
  if (chunk->capacity() == 0) {
    chunk->reserve(std::max(first_size_, nodes.size()));
  } else if (chunk->capacity() - chunk->size() < nodes.size()) {
    // With 14 of 16 nodes used, a request for 3 opens a chunk of 32, and the 2 free places stay
    // unused. A request for 40 would get a chunk of 40.
    const std::size_t grown = std::min(2 * chunk->capacity(), kLargestChunk);
    // Growth of the outer vector moves the inner vectors but not their buffers, so spans handed
    // out earlier stay valid.
    chunk = &more_.emplace_back();
    chunk->reserve(std::max(grown, nodes.size()));
  }
  const std::size_t at = chunk->size();
  // The capacity was secured above, so this insert can't reallocate, which would leave earlier
  // spans dangling.
  chunk->insert(chunk->end(), nodes.begin(), nodes.end());
  return {chunk->data() + at, nodes.size()};
}

char* Document::chars(std::size_t size) {
  return texts_.emplace_back(std::make_unique_for_overwrite<char[]>(size)).get();
}

namespace {

// The node of `v` into `n`. A container's children gather on `stack`, above
// what it held, and are kept in a row once all are made.
void build_node(Document& doc, const Value& v, Node& n, std::vector<Node>& stack) {
  using Type = Value::value_t;
  switch (v.type()) {
    case Type::null:
    case Type::discarded:
    // These leave `n` untouched, so it must arrive as a fresh Null node; binary data thus becomes
    // null.
    case Type::binary: break;
    case Type::boolean:
      n.kind = Node::Kind::Bool;
      n.boolean = v.get<bool>();
      break;
    case Type::number_unsigned:
      n.kind = Node::Kind::Unsigned;
      n.u = v.get<std::uint64_t>();
      break;
    case Type::number_integer:
      n.kind = Node::Kind::Signed;
      n.i = v.get<std::int64_t>();
      break;
    case Type::number_float:
      n.kind = Node::Kind::Float;
      n.f = v.get<double>();
      break;
    case Type::string:
      n.kind = Node::Kind::String;
      // The reference matters: a string returned by value would die here and leave the view
      // dangling.
      n.text = std::string_view(v.get_ref<const std::string&>());
      break;
    case Type::array:
    case Type::object: {
      const std::size_t base = stack.size();
      if (v.is_array()) {
        n.kind = Node::Kind::Array;
        for (const auto& item : v) {
          // Built outside the stack, because the recursive call may grow the stack and move its
          // elements.
          Node child;
          build_node(doc, item, child, stack);
          stack.push_back(child);
        }
      } else {
        n.kind = Node::Kind::Object;
        for (auto it = v.begin(); it != v.end(); ++it) {
          Node key;
          key.kind = Node::Kind::String;
          key.text = std::string_view(it.key());
          stack.push_back(key);
          Node child;
          build_node(doc, it.value(), child, stack);
          stack.push_back(child);
        }
      }
      // For [1,[2,3]] the inner array has base 1: it keeps 2 and 3, cuts the stack back to the 1,
      // and is then pushed itself, so the outer array keeps two nodes from base 0.
      n.items = doc.keep(std::span(stack).subspan(base));
      stack.resize(base);
      break;
    }
  }
}

}  // namespace

Document to_node(const Value& v) {
  Document doc;
  std::vector<Node> stack;
  // The document serves as both the storage and the root node to fill.
  build_node(doc, v, doc, stack);
  return doc;
}

Value to_value(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Bool: return n.boolean;
    case Node::Kind::Unsigned: return n.u;
    case Node::Kind::Signed: return n.i;
    case Node::Kind::Float: return n.f;
    case Node::Kind::String: return std::string(n.text);
    case Node::Kind::Array: {
      Value out = Value::array();
      for (const Node& item : n.items) out.push_back(to_value(item));
      return out;
    }
    case Node::Kind::Object: {
      Value out = Value::object();
      for (std::size_t m = 0; m < n.member_count(); ++m)
        out[std::string(n.key(m).text)] = to_value(n.value(m));
      return out;
    }
  }
  return nullptr;
}

namespace {

// Object members go straight into the target's storage: the source's keys
// are unique already, so the target need not search for them again.
void add_member(Value::object_t& out, std::string key, Value value) {
  // The hint saves the search when keys arrive sorted; otherwise it costs only an ordinary lookup.
  out.emplace_hint(out.end(), std::move(key), std::move(value));
}
void add_member(Ordered::object_t& out, std::string key, Ordered value) {
  // The cast reaches the vector's own emplace_back, past the ordered map's linear search for an
  // equal key.
  static_cast<Ordered::object_t::Container&>(out).emplace_back(std::move(key), std::move(value));
}

// A std::map gives its keys up through node extraction; an ordered map's
// keys are const and are copied.
template <class To, class From>
To convert(From&& j);

template <class To, class From>
void move_members(typename From::object_t& in, typename To::object_t& out) {
  if constexpr (std::is_same_v<From, Value>) {
    // Reserved first: a pair with a const key is copied, not moved, when
    // the vector grows, and with it the whole value.
    out.reserve(in.size());
    while (!in.empty()) {
      // Each extracted member is freed at the end of its round, so the source shrinks as the
      // target grows.
      auto node = in.extract(in.begin());
      add_member(out, std::move(node.key()), convert<To>(std::move(node.mapped())));
    }
  } else {
    for (auto& [key, value] : in) add_member(out, key, convert<To>(std::move(value)));
  }
}

template <class To, class From>
To convert(From&& j) {
  using Type = Value::value_t;
  switch (j.type()) {
    case Type::null:
    case Type::discarded: return nullptr;
    case Type::boolean: return j.template get<bool>();
    case Type::number_integer: return j.template get<std::int64_t>();
    case Type::number_unsigned: return j.template get<std::uint64_t>();
    case Type::number_float: return j.template get<double>();
    // Taken by reference so that the string's buffer moves instead of being copied.
    case Type::string: return std::move(j.template get_ref<std::string&>());
    case Type::binary: return To::binary(std::move(j.get_binary()));
    case Type::array: {
      auto& in = j.template get_ref<typename From::array_t&>();
      To out = To::array();
      auto& items = out.template get_ref<typename To::array_t&>();
      items.reserve(in.size());
      for (auto& item : in) items.push_back(convert<To>(std::move(item)));
      return out;
    }
    case Type::object: {
      To out = To::object();
      move_members<To, From>(j.template get_ref<typename From::object_t&>(),
                             out.template get_ref<typename To::object_t&>());
      return out;
    }
  }
  return nullptr;
}

}  // namespace

Ordered to_ordered(Value&& v) { return convert<Ordered>(std::move(v)); }
// Members end up in the map's key order: {"b":1,"a":2} becomes a, then b.
Value to_value(Ordered&& v) { return convert<Value>(std::move(v)); }

}  // namespace qavo::json
