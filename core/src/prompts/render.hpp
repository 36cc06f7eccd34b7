#pragma once
// Placeholder filling for the prompt templates ("Goal: {goal}").
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qavo::prompts {

using TemplateVars = std::vector<std::pair<std::string, std::string>>;

// Replaces every "{key}" (single braces, literal and case-sensitive match)
// by its value, pair by pair in the order given; later pairs also see the
// values inserted by earlier ones. Unknown placeholders stay as they are.
std::string render(std::string_view template_text, const TemplateVars& vars);

// Every non-overlapping occurrence of `from` replaced by `to`, scanning left
// to right and never re-reading inserted text. An empty `from` changes nothing.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace qavo::prompts
