/*
 * Renders optional strings, lists and maps as log text, quoting plain text and putting
 * llm::kRedacted in place of secrets.
 */
#include "config/debug_text.hpp"

#include "error.hpp"
#include "llm/llm_config.hpp"

namespace qavo::config {

std::string debug_text(const std::optional<std::string>& s) {
  return s ? "Some(" + debug_quote(*s) + ")" : "None";
}

std::string debug_secret(const std::optional<std::string>& s) {
  return s ? "Some(" + std::string(llm::kRedacted) + ")" : "None";
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  // The opening bracket alone makes the size 1, so a comma goes in only from the second item on.
  for (const auto& s : items) out += (out.size() > 1 ? ", " : "") + debug_quote(s);
  return out + "]";
}

std::string debug_masked_map(const std::map<std::string, std::string>& m) {
  std::string out = "{";
  for (const auto& entry : m)
    out += (out.size() > 1 ? ", " : "") + debug_quote(entry.first) + ": " + std::string(llm::kRedacted);
  return out + "}";
}

}  // namespace qavo::config
