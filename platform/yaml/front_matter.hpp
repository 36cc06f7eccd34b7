#pragma once
// A Markdown document with a YAML front matter block:
//
//   document := preamble "---" front-matter "---" body
//
// The preamble (any text before the first "---") is ignored; the front
// matter ends at the next "---", wherever it stands; the body is the rest,
// later "---" included. Both parts come back trimmed.
#include <optional>
#include <string_view>

namespace qavo::yaml {

struct FrontMatter {
  std::string_view yaml;
  std::string_view body;
};

// Nothing when the text lacks either fence.
std::optional<FrontMatter> split_front_matter(std::string_view text);

}  // namespace qavo::yaml
