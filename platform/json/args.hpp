#pragma once
// Lenient lookups in free-form arguments (a tool call's `args`): a key that
// is missing, an `args` that is not an object and a value of another JSON
// type all count as absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace qavo::json {

// The member `key` of an object, or nullptr.
const Value* get(const Value& args, std::string_view key);

std::optional<std::string> get_string(const Value& args, std::string_view key);
std::optional<bool> get_bool(const Value& args, std::string_view key);
// Integers without fraction or exponent that fit the type; 5.0 is no integer.
std::optional<std::int64_t> get_i64(const Value& args, std::string_view key);
std::optional<std::uint64_t> get_u64(const Value& args, std::string_view key);
// Any number.
std::optional<double> get_f64(const Value& args, std::string_view key);
// The member when it is an array, respectively an object; else nullptr.
const Value* get_array(const Value& args, std::string_view key);
const Value* get_object(const Value& args, std::string_view key);

}  // namespace qavo::json
