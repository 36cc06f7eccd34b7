#pragma once
// Strict reading of typed records from JSON text or from a free-form Value.
//
// The conventions: unknown keys are skipped; a known key given twice fails
// with "duplicate field `k`"; a missing required key with "missing field `k`";
// null makes an optional field absent; a record may also be given as an array
// of its field values in declaration order; a plain enumeration is the string
// of its variant's name; type mismatches fail with "invalid type: <what was
// found>, expected <what was wanted>". Read from text, every message ends with
// " at line L column C"; read from a Value it has no place.
//
// A record's reader is a `read_json(json::In, T&)` found by argument lookup
// (record_reader.hpp, tagged.hpp):
//
//   json::Status read_json(json::In in, Message& m) {
//     return json::RecordReader(in, "struct Message")
//         .required("role", m.role)
//         .required("content", m.content)
//         .optional("reasoning_content", m.reasoning_content)
//         .read();
//   }
//
// This file holds the reading of the built-in types and the entry points.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/json/in.hpp"

namespace qavo::json {

namespace detail {
Status read_bool(In in, bool& out);
Status read_string(In in, std::string& out);
Status read_path(In in, std::filesystem::path& out);
Status read_unsigned(In in, std::uint64_t max, std::string_view name, std::uint64_t& out);
Status read_signed(In in, std::int64_t min, std::int64_t max, std::string_view name, std::int64_t& out);
Status read_double(In in, std::string_view name, double& out);
// A plain enumeration: the variant's name as a string, or an object whose
// single member is the name with a null value.
Status read_enum(In in, std::span<const std::string_view> names, std::size_t& index);
// A variant identifier: the name as a string.
Status read_identifier(In in, std::span<const std::string_view> names, std::size_t& index);

// Rounds to the nearest float, and beyond the largest one to infinity, as
// IEEE conversion does (a plain cast of such a double is undefined).
inline float to_f32(double v) {
  constexpr double kHalfwayToInfinity = 0x1.ffffffp127;
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::isnan(v) || (v <= kMax && v >= -kMax)) return static_cast<float>(v);
  if (v >= kHalfwayToInfinity) return std::numeric_limits<float>::infinity();
  if (v <= -kHalfwayToInfinity) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v > 0 ? kMax : -kMax);
}

template <class T>
constexpr std::string_view int_name() {
  constexpr bool u = std::is_unsigned_v<T>;
  switch (sizeof(T)) {
    case 1: return u ? "u8" : "i8";
    case 2: return u ? "u16" : "i16";
    case 4: return u ? "u32" : "i32";
    default: return u ? "u64" : "i64";
  }
}

template <class T, template <class...> class Tpl>
inline constexpr bool kIs = false;
template <class... A, template <class...> class Tpl>
inline constexpr bool kIs<Tpl<A...>, Tpl> = true;

template <class T>
inline constexpr bool kIsMap = kIs<T, std::map> || kIs<T, std::unordered_map>;

template <class T>
inline constexpr bool kAlwaysFalse = false;
}  // namespace detail

// Reads one value into `out`: the built-in types (bool, integers with their
// range, float, double, std::string, std::filesystem::path, Value, named
// enumerations, std::optional, std::vector, std::set, maps keyed by strings
// or named enumerations) directly, anything else by its read_json.
template <class T>
Status read(In in, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return detail::read_bool(in, out);
  } else if constexpr (NamedEnum<T>) {
    const auto names = enum_names<T>();
    std::size_t index = 0;
    Status st = detail::read_enum(in, names, index);
    if (st) out = static_cast<T>(index);
    return st;
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    std::uint64_t v = 0;
    Status st = detail::read_unsigned(in, std::numeric_limits<T>::max(), detail::int_name<T>(), v);
    if (st) out = static_cast<T>(v);
    return st;
  } else if constexpr (std::is_integral_v<T>) {
    std::int64_t v = 0;
    Status st = detail::read_signed(in, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                    detail::int_name<T>(), v);
    if (st) out = static_cast<T>(v);
    return st;
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    double v = 0;
    Status st = detail::read_double(in, std::is_same_v<T, float> ? "f32" : "f64", v);
    if constexpr (std::is_same_v<T, float>) {
      if (st) out = detail::to_f32(v);
    } else {
      if (st) out = v;
    }
    return st;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return detail::read_string(in, out);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return detail::read_path(in, out);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = in.to_value();
    return {};
  } else if constexpr (detail::kIs<T, std::optional>) {
    if (in.is_null()) {
      out.reset();
      return {};
    }
    return read(in, out.emplace());
  } else if constexpr (detail::kIs<T, std::vector> || detail::kIs<T, std::set>) {
    if (!in.is_array()) return std::unexpected(in.invalid_type("a sequence"));
    out.clear();
    if constexpr (detail::kIs<T, std::vector>) out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      typename T::value_type item{};
      Status st = read(in[i], item);
      if (!st) return std::unexpected(in.after_element(i, std::move(st).error()));
      out.insert(out.end(), std::move(item));
    }
    return {};
  } else if constexpr (detail::kIsMap<T>) {
    if (!in.is_object()) return std::unexpected(in.invalid_type("a map"));
    out.clear();
    for (const Member& m : in.members()) {
      typename T::key_type key{};
      typename T::mapped_type item{};
      Status st = read(m.name, key);
      if (st) st = read(m.value, item);
      if (!st) return std::unexpected(in.after_member(m, std::move(st).error()));
      out.insert_or_assign(std::move(key), std::move(item));  // a repeated key keeps its last value
    }
    return {};
  } else if constexpr (requires { read_json(in, out); }) {
    return read_json(in, out);
  } else {
    static_assert(detail::kAlwaysFalse<T>, "no JSON reader for this type: declare read_json(json::In, T&)");
  }
}

// Reads a whole text (with places in the messages) or a Value (without).
template <class T>
Expected<T> from_text(std::string_view text) {
  auto node = parse_node(text);
  if (!node) return std::unexpected(std::move(node).error());
  T out{};
  Status st = read(In(*node, In::Mode::text, text), out);
  if (!st) return std::unexpected(std::move(st).error());
  return out;
}

template <class T>
Expected<T> from_value(const Value& v) {
  const Document node = to_node(v);
  T out{};
  Status st = read(In(node, In::Mode::value), out);
  if (!st) return std::unexpected(std::move(st).error());
  return out;
}

// Reads `in` as a T without reporting a failure; `out` is left as it was
// unless the read succeeds. For "try this form, else that one" readers.
template <class T>
bool attempt(In in, T& out) {
  T tmp{};
  if (!read(in.buffered(), tmp)) return false;
  out = std::move(tmp);
  return true;
}

}  // namespace qavo::json
