#pragma once
// The value of a numeric literal.
#include <string_view>

#include "platform/hcl/expression.hpp"

namespace qavo::hcl::detail {

// `literal` is digits, an optional fraction and an optional exponent, as the
// lexer scans them; `negative` when a minus is written before it. A whole
// value within the signed 64-bit range is an integer, any other a double.
Number number_from_literal(std::string_view literal, bool negative);

}  // namespace qavo::hcl::detail
