/*
 * Refuses text holding a NUL: the optional and vector overloads both reduce to the string_view
 * one, where the error is raised, so an absent optional or an empty vector passes.
 */
#include "py/os_text.hpp"

#include "platform/base/c_text.hpp"
#include "py/convert.hpp"

namespace py {

bool check_os_text(std::string_view name, std::string_view text) {
  if (!qavo::has_nul(text)) return true;
  raise_argument_error(name, ConvError{PyExc_ValueError, "embedded null character"});
  return false;
}

bool check_os_text(std::string_view name, const std::optional<std::string>& text) {
  return !text || check_os_text(name, std::string_view(*text));
}

bool check_os_text(std::string_view name, const std::vector<std::string>& texts) {
  for (const auto& text : texts)
    if (!check_os_text(name, std::string_view(text))) return false;
  return true;
}

}  // namespace py
