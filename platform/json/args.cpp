/*
 * Typed lookups that all go through get(), which turns a non-object or a missing key into nullptr,
 * and then test the stored JSON type before converting it. The scalar lookups return copies, while
 * get(), get_array() and get_object() return pointers into `args`, good only while it lives and is
 * not changed.
 */
#include "platform/json/args.hpp"

#include <limits>

namespace qavo::json {

const Value* get(const Value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> get_string(const Value& args, std::string_view key) {
  const Value* v = get(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> get_bool(const Value& args, std::string_view key) {
  const Value* v = get(args, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::int64_t> get_i64(const Value& args, std::string_view key) {
  const Value* v = get(args, key);
  if (!v) return std::nullopt;
  // Tested first because is_number_integer() is true for unsigned values as well:
  // 9223372036854775808, one past the int64 maximum, would otherwise wrap to a negative number
  // instead of counting as absent.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> get_u64(const Value& args, std::string_view key) {
  const Value* v = get(args, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    // A cast would turn -1 into 18446744073709551615.
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<double> get_f64(const Value& args, std::string_view key) {
  const Value* v = get(args, key);
  // Integers pass too; beyond 2^53 the double may be rounded.
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

const Value* get_array(const Value& args, std::string_view key) {
  const Value* v = get(args, key);
  return v && v->is_array() ? v : nullptr;
}

const Value* get_object(const Value& args, std::string_view key) {
  const Value* v = get(args, key);
  return v && v->is_object() ? v : nullptr;
}

}  // namespace qavo::json
