/*
 * Turns borrowed values into owned ones and formats them for output. A type is the variant's index
 * cast to FieldType, so the enumerators and the alternatives of both variants must keep one order.
 */
#include "platform/trace/value.hpp"

#include <fmt/format.h>

namespace qavo::trace {

FieldType type_of(const Value& v) { return static_cast<FieldType>(v.index()); }

Value ValueRef::to_value() const {
  return std::visit(
      [](const auto& x) -> Value {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string_view>) {
          return std::string(x);
        } else {
          return x;
        }
      },
      v_);
}

std::string to_display(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // The debug format escapes a newline inside a text as \n.
          return fmt::format("{:?}", x);
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

}  // namespace qavo::trace
