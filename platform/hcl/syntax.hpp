#pragma once
// The HCL parser without the error type of the lower layers: the body of a
// text, or its first syntax error. `hcl::parse` (parse.hpp) is the usual
// entry point; this one serves code built where qavo::Expected is not
// available (the fuzz harness, built with a compiler that lacks it).
#include <cstddef>
#include <string_view>
#include <variant>

#include "platform/hcl/body.hpp"
#include "platform/hcl/diagnostic.hpp"

namespace qavo::hcl {

// Expressions, blocks and templates nest at most this many levels deep;
// deeper input is refused with a diagnostic instead of exhausting the stack.
// At the limit a parse needs up to about 1 MB of stack (optimised build);
// threads here have 8 MB.
inline constexpr std::size_t kMaxNesting = 256;

// Parses a whole text. Never throws on any input, never reads past it, and
// refuses text that is not UTF-8.
std::variant<Body, Diagnostic> parse_syntax(std::string_view text);

}  // namespace qavo::hcl
