#pragma once
// Parsing an HCL text (native syntax) into a body of attributes and blocks.
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/hcl/body.hpp"

namespace qavo::hcl {

// The body of the text, or an error whose message is
// "<line>:<column>: <summary>; <detail>" for the first syntax error.
Expected<Body> parse(std::string_view text);

}  // namespace qavo::hcl
