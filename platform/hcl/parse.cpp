/*
 * Wraps parse_syntax for callers wanting an Expected: a Diagnostic is flattened into an Error's
 * text, otherwise the Body is moved out.
 */
#include "platform/hcl/parse.hpp"

#include "platform/hcl/syntax.hpp"

namespace qavo::hcl {

Expected<Body> parse(std::string_view text) {
  auto result = parse_syntax(text);
  if (auto* diagnostic = std::get_if<Diagnostic>(&result))
    return std::unexpected(Error(diagnostic->to_string()));
  return std::get<Body>(std::move(result));
}

}  // namespace qavo::hcl
