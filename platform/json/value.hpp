#pragma once
// The two JSON document types and the bridges that let records be written
// into them.
//
// `Value` is a free-form document (tool arguments, schemas, metadata): its
// objects keep their keys in ascending byte order. `Ordered` is the document
// a record is written into: its objects keep their keys in insertion order,
// which a record's writer makes its declaration order. A record type is made
// writable by a `to_json(json::Ordered&, const T&)` found by argument lookup
// (see object_writer.hpp); `Ordered(record)` then builds its document.
#include <array>
#include <cassert>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace qavo::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

template <class T>
inline constexpr bool kIsDocument = std::is_same_v<T, Value> || std::is_same_v<T, Ordered>;

// A plain enumeration written and read as the JSON string of its variant's
// name. It opts in with a function found by argument lookup that lists the
// names in enumerator order (the enumerators being 0, 1, 2 ...):
//   constexpr std::array<std::string_view, 3> json_names(Backend) { return {"memory", "file", "custom"}; }
template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
  { json_names(e) } -> std::convertible_to<std::span<const std::string_view>>;
};

// The names of E's variants, in enumerator order.
template <NamedEnum E>
constexpr auto enum_names() {
  return json_names(E{});
}

// The name of a variant; "" (and an assertion) for a value outside the list.
template <NamedEnum E>
constexpr std::string_view enum_name(E e) {
  const auto names = enum_names<E>();
  const auto i = static_cast<std::size_t>(e);
  assert(i < names.size() && "enumerator without a JSON name");
  return i < names.size() ? std::string_view(names[i]) : std::string_view();
}

// The variant with this exact (case-sensitive) name.
template <NamedEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  const auto names = enum_names<E>();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

// One document type turned into the other, taking over the strings (keys
// included where the source allows) instead of copying them. The same
// document as the library's converting constructor makes; the source is
// left in a valid but unspecified state.
Ordered to_ordered(Value&& v);
Value to_value(Ordered&& v);

// A record turned into a free-form value: every object's keys come out in
// byte order, whatever the record's declaration order.
template <class T>
Value to_value(const T& x) {
  if constexpr (std::is_same_v<T, Value>)
    return x;
  else
    return to_value(Ordered(x));
}

}  // namespace qavo::json

namespace nlohmann {

// An absent optional is written as null. Fields that leave the key out when
// absent say so in their writer (ObjectWriter::field_if_present).
template <class T>
struct adl_serializer<std::optional<T>> {
  template <class J>
  static void to_json(J& j, const std::optional<T>& v) {
    if (v)
      j = *v;
    else
      j = nullptr;
  }
  template <class J>
  static void from_json(const J& j, std::optional<T>& v) {
    if (j.is_null())
      v.reset();
    else
      v = j.template get<T>();
  }
};

// Named enumerations are written as their names (the library's default of
// writing enumerations as integers is switched off for the whole project).
template <qavo::json::NamedEnum E>
struct adl_serializer<E, void> {
  template <class J>
  static void to_json(J& j, E e) {
    j = qavo::json::enum_name(e);
  }
};

}  // namespace nlohmann
