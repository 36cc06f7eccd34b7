#pragma once
// How agentic_parse reads a document's structure: the parse strategy, the
// sections of the text and the summary written from them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qavo::tools::builtin::agentic_parse {

enum class ParseStrategy { Auto, Structured, Narrative, Tabular, Code };

std::string_view strategy_name(ParseStrategy strategy);
// The named strategy (lower-cased first); anything else is Auto.
ParseStrategy strategy_from(std::string_view name);
// By the extension, else by the share of lines holding two commas; never Auto.
ParseStrategy detect(const std::filesystem::path& path, std::string_view text);

struct DocSection {
  std::vector<std::string> lines;
  std::optional<std::string> heading;
};

std::vector<DocSection> parse_document(std::string_view text, ParseStrategy strategy);
std::string build_structural_summary(const std::vector<DocSection>& sections, ParseStrategy strategy);

// The lines of a text: split at line feeds, a carriage return before one
// dropped; a final line feed starts no line, an empty text has none.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace qavo::tools::builtin::agentic_parse
