/*
 * Renders a syntax error as one line of text for messages.
 */
#include "platform/hcl/diagnostic.hpp"

namespace qavo::hcl {

std::string Diagnostic::to_string() const {
  return std::to_string(line) + ":" + std::to_string(column) + ": " + summary + "; " + detail;
}

}  // namespace qavo::hcl
