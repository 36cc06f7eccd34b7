#pragma once
// Texts that the operating system takes as C strings (paths, a program and
// its arguments, ids that name files) end at their first NUL there, so one
// with a NUL inside would name something other than what was checked or
// meant: "team\0alice" and "team\0bob" would both open "team". Such texts
// are refused where they enter.
#include <string>
#include <string_view>

namespace qavo {

inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// "{what} must not contain a NUL character: {text as debug_quote shows it}".
std::string nul_refusal(std::string_view what, std::string_view text);

}  // namespace qavo
