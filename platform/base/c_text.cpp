/*
 * Builds the message refusing a text that holds a NUL.
 */
#include "platform/base/c_text.hpp"

#include "platform/base/debug_form.hpp"

namespace qavo {

std::string nul_refusal(std::string_view what, std::string_view text) {
  std::string out(what);
  out += " must not contain a NUL character: ";
  out += debug_quote(std::string(text));
  return out;
}

}  // namespace qavo
