#pragma once
// The values that log fields and span fields carry.
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace qavo::trace {

// The five kinds of field value, in the order of Value's alternatives.
enum class FieldType : std::uint8_t { String, I64, U64, F64, Bool };

// An owned field value, as records keep it.
using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

FieldType type_of(const Value& v);

// Anything that converts to a field value: texts, integers, floats, bool.
template <class T>
concept FieldValue =
    std::is_arithmetic_v<std::remove_cvref_t<T>> || std::is_convertible_v<const T&, std::string_view>;

// A borrowed field value: a text is viewed, not copied, so building one for
// a record below the active level costs nothing. Valid while the viewed text
// lives (for arguments of a call: until the call returns).
class ValueRef {
 public:
  template <FieldValue T>
  ValueRef(const T& v) {  // NOLINT(google-explicit-constructor): fields read as {"key", value}
    using U = std::remove_cvref_t<T>;
    if constexpr (std::same_as<U, bool>) {
      v_ = v;
    } else if constexpr (std::is_floating_point_v<U>) {
      v_ = static_cast<double>(v);
    } else if constexpr (std::signed_integral<U>) {
      v_ = static_cast<std::int64_t>(v);
    } else if constexpr (std::unsigned_integral<U>) {
      v_ = static_cast<std::uint64_t>(v);
    } else {
      v_ = std::string_view(v);
    }
  }

  FieldType type() const { return static_cast<FieldType>(v_.index()); }
  // An owned copy.
  Value to_value() const;
  // The viewed value itself.
  const std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>& get() const { return v_; }

 private:
  std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool> v_;
};

// One key-value field of a log record: {"server", name}.
struct Field {
  std::string_view key;
  ValueRef value;
};

// A value as it appears in an output line: texts quoted and escaped, numbers
// and booleans bare.
std::string to_display(const Value& v);

}  // namespace qavo::trace
