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

Node to_node(const Value& v) {
  using Type = Value::value_t;
  Node n;
  switch (v.type()) {
    case Type::null:
    case Type::discarded:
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
      n.text = v.get_ref<const std::string&>();
      break;
    case Type::array:
      n.kind = Node::Kind::Array;
      n.items.reserve(v.size());
      for (const auto& item : v) n.items.push_back(to_node(item));
      break;
    case Type::object:
      n.kind = Node::Kind::Object;
      n.items.reserve(2 * v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        Node& key = n.items.emplace_back();
        key.kind = Node::Kind::String;
        key.text = it.key();
        n.items.push_back(to_node(it.value()));
      }
      break;
  }
  return n;
}

Value to_value(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Bool: return n.boolean;
    case Node::Kind::Unsigned: return n.u;
    case Node::Kind::Signed: return n.i;
    case Node::Kind::Float: return n.f;
    case Node::Kind::String: return n.text;
    case Node::Kind::Array: {
      Value out = Value::array();
      for (const Node& item : n.items) out.push_back(to_value(item));
      return out;
    }
    case Node::Kind::Object: {
      Value out = Value::object();
      for (std::size_t m = 0; m < n.member_count(); ++m) out[n.key(m).text] = to_value(n.value(m));
      return out;
    }
  }
  return nullptr;
}

namespace {

// Object members go straight into the target's storage: the source's keys
// are unique already, so the target need not search for them again.
void add_member(Value::object_t& out, std::string key, Value value) {
  out.emplace_hint(out.end(), std::move(key), std::move(value));
}
void add_member(Ordered::object_t& out, std::string key, Ordered value) {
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
Value to_value(Ordered&& v) { return convert<Value>(std::move(v)); }

}  // namespace qavo::json
