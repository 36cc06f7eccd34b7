/*
 * Fills prompt templates by literal text replacement, with render making one full replace_all pass
 * over the text for each pair.
 */
#include "prompts/render.hpp"

namespace qavo::prompts {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty search text matches at every position without advancing pos, so the loop below would
  // never end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, pos)) {
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos);
  return out;
}

std::string render(std::string_view template_text, const TemplateVars& vars) {
  std::string text(template_text);
  for (const auto& [key, value] : vars) {
    const std::string placeholder = "{" + key + "}";
    text = replace_all(text, placeholder, value);
  }
  return text;
}

}  // namespace qavo::prompts
