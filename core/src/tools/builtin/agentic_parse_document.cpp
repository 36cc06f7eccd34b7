/*
 * Finds the shape of a document and writes it out as Markdown: detect picks a strategy,
 * parse_document cuts the text into sections by it, and build_structural_summary prints them. The
 * last two must get the same strategy, because the sections differ: a table or a code file gives
 * one section, other text one per heading. Each function works on its arguments alone, and
 * sections hold copies of their lines.
 */
#include "tools/builtin/agentic_parse_document.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include <fmt/core.h>

#include "platform/text/case.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/whitespace.hpp"

namespace qavo::tools::builtin::agentic_parse {
namespace {

constexpr std::size_t kShownSymbols = 50;
constexpr std::size_t kShownLines = 3;

// The comparison is exact, so the word must be lower-cased already. N has to equal the number of
// entries: a spare slot would be an empty view, and a file without an extension would match it.
template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& list) {
  return std::ranges::find(list, word) != list.end();
}

// Gives "cpp" for "Main.CPP". An empty result ("Makefile", "notes.", a name that is no UTF-8) is
// in none of detect's lists and so leaves the choice to the content.
std::string lower_extension(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  if (ext.size() < 2 || !text::is_valid_utf8(ext)) return {};
  return text::to_lower(std::string_view(ext).substr(1));
}

bool is_symbol_line(std::string_view line) {
  static constexpr std::array<std::string_view, 15> starts = {
      "fn ",    "pub fn ",    "async fn ", "pub async fn ", "struct ", "pub struct ", "enum ",    "pub enum ",
      "trait ", "pub trait ", "impl ",     "class ",        "def ",    "func ",       "function "};
  return std::ranges::any_of(starts, [&](std::string_view s) { return line.starts_with(s); });
}

std::vector<DocSection> heading_sections(std::string_view text) {
  std::vector<DocSection> sections;
  DocSection current;
  // Only an untouched start section is dropped, so a text that opens with a heading gets no empty
  // section before it, while a heading without a body stays.
  auto keep = [&] {
    if (current.heading || !current.lines.empty()) sections.push_back(std::move(current));
    current = DocSection{};
  };
  for (std::string_view line : split_lines(text)) {
    // An indented "#" is an ordinary line. For a line of "#" alone the search gives npos, which
    // std::min cuts to the line's size; substr would throw on it.
    if (line.starts_with('#')) {
      keep();
      // Every leading "#" goes, then the blanks around the rest.
      current.heading =
          std::string(text::trim(line.substr(std::min(line.find_first_not_of('#'), line.size()))));
    } else {
      current.lines.emplace_back(line);
    }
  }
  keep();
  return sections;
}

}  // namespace

// The views point into `text`, so its buffer must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Must come before the removal: npos + 1 wraps to 0, so nothing would be removed and the loop
    // would not end.
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::string_view strategy_name(ParseStrategy strategy) {
  switch (strategy) {
    case ParseStrategy::Auto: return "auto";
    case ParseStrategy::Structured: return "structured";
    case ParseStrategy::Narrative: return "narrative";
    case ParseStrategy::Tabular: return "tabular";
    case ParseStrategy::Code: return "code";
  }
  return "auto";
}

ParseStrategy strategy_from(std::string_view name) {
  const std::string n = text::to_lower(name);
  // "auto" matches none of these and falls through; a new strategy has to be added to this list to
  // be found by name.
  for (ParseStrategy s :
       {ParseStrategy::Structured, ParseStrategy::Narrative, ParseStrategy::Tabular, ParseStrategy::Code})
    if (n == strategy_name(s)) return s;
  return ParseStrategy::Auto;
}

ParseStrategy detect(const std::filesystem::path& path, std::string_view text) {
  static constexpr std::array<std::string_view, 22> code = {
      "c",   "h",   "rs",  "py",  "js",  "ts",  "go",   "cs",   "rb",   "sh",    "tf",
      "jsx", "tsx", "cpp", "hpp", "zsh", "sql", "java", "bash", "fish", "proto", "graphql"};
  static constexpr std::array<std::string_view, 6> structured = {"yml", "xml", "hcl", "json", "toml", "yaml"};
  static constexpr std::array<std::string_view, 5> narrative = {"md", "rst", "txt", "adoc", "markdown"};
  static constexpr std::array<std::string_view, 2> tabular = {"csv", "tsv"};
  const std::string ext = lower_extension(path);
  if (one_of(ext, code)) return ParseStrategy::Code;
  if (one_of(ext, structured)) return ParseStrategy::Structured;
  if (one_of(ext, narrative)) return ParseStrategy::Narrative;
  if (one_of(ext, tabular)) return ParseStrategy::Tabular;
  const auto lines = split_lines(text);
  const auto commas =
      std::ranges::count_if(lines, [](std::string_view l) { return std::ranges::count(l, ',') >= 2; });
  // Three of four lines with two commas give 75 and a table; two of four give exactly 50 and stay
  // narrative. The floor of 1 keeps an empty text from dividing by zero.
  const std::size_t share = static_cast<std::size_t>(commas) * 100 / std::max<std::size_t>(lines.size(), 1);
  return share > 50 ? ParseStrategy::Tabular : ParseStrategy::Narrative;
}

std::vector<DocSection> parse_document(std::string_view text, ParseStrategy strategy) {
  switch (strategy) {
    case ParseStrategy::Tabular: {
      const auto lines = split_lines(text);
      DocSection table;
      table.lines.emplace_back(lines.empty() ? std::string_view() : lines.front());
      // The first line counts as the header, so four lines make 3 data rows; the test for empty
      // keeps size() - 1 from wrapping.
      table.heading = fmt::format("Table ({} data rows)", lines.empty() ? 0 : lines.size() - 1);
      return {std::move(table)};
    }
    case ParseStrategy::Code: {
      DocSection symbols;
      symbols.heading = "Detected Symbols";
      for (std::string_view line : split_lines(text)) {
        const std::string_view trimmed = text::trim(line);
        if (is_symbol_line(trimmed)) symbols.lines.emplace_back(trimmed);
      }
      return {std::move(symbols)};
    }
    case ParseStrategy::Auto:
    case ParseStrategy::Structured:
    case ParseStrategy::Narrative: return heading_sections(text);
  }
  return {};
}

std::string build_structural_summary(const std::vector<DocSection>& sections, ParseStrategy strategy) {
  std::string out = "\n## Structural Summary\n\n";
  // Of parse_document's results only an empty text cut by headings ends here; tables and code give
  // one section even then.
  if (sections.empty()) return out + "(no structure detected)\n";
  auto it = std::back_inserter(out);
  switch (strategy) {
    case ParseStrategy::Tabular:
      for (const DocSection& s : sections) {
        if (s.heading) fmt::format_to(it, "### {}\n\n", *s.heading);
        if (!s.lines.empty()) fmt::format_to(it, "Header row: `{}`\n", s.lines.front());
      }
      break;
    case ParseStrategy::Code:
      out += "### Symbols\n\n";
      for (const DocSection& s : sections) {
        for (std::size_t i = 0; i < std::min(kShownSymbols, s.lines.size()); ++i)
          fmt::format_to(it, "- `{}`\n", s.lines[i]);
        if (s.lines.size() > kShownSymbols)
          fmt::format_to(it, "… {} more symbols\n", s.lines.size() - kShownSymbols);
      }
      break;
    case ParseStrategy::Auto:
    case ParseStrategy::Structured:
    case ParseStrategy::Narrative:
      for (const DocSection& s : sections) {
        if (s.heading) fmt::format_to(it, "### {}\n\n", *s.heading);
        // Blank lines aren't printed but use up places: after an empty first line, at most two
        // lines are quoted.
        for (std::size_t i = 0; i < std::min(kShownLines, s.lines.size()); ++i)
          if (!text::trim(s.lines[i]).empty()) fmt::format_to(it, "> {}\n", s.lines[i]);
        if (s.lines.size() > kShownLines)
          fmt::format_to(it, "_… {} more lines_\n", s.lines.size() - kShownLines);
        out += "\n";
      }
      break;
  }
  return out;
}

}  // namespace qavo::tools::builtin::agentic_parse
