// libFuzzer harness of a skill file's reading (skills come from cloned
// repositories): the front matter split off, its YAML read into the skill's
// fields, and the allowed-tools list a run's tool gate consults. The
// promises: the body read is the document's text after the front matter;
// every allowed-tools entry that parses reads back from its own text; an
// entry with the pattern "*" lets its tool through the gate.
#include <cstdint>
#include <string>
#include <string_view>

#include "skills/skill.hpp"
#include "tests/fuzz/broken.hpp"

namespace {

template <class... Detail>
[[noreturn]] void broken(const char* promise, Detail... detail) {
  qavo::fuzz::broken("fuzz_skill_front_matter", promise, detail...);
}

using qavo::skills::Skill;
using qavo::skills::ToolPermission;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::optional<Skill> skill = Skill::parse(input);
  if (!skill) return 0;
  if (!skill->content.empty() && input.find(skill->content) == std::string_view::npos)
    broken("the body is the document's text", input);
  for (const ToolPermission& p : skill->parse_allowed_tools()) {
    const std::string entry = p.tool + "(" + p.pattern + ")";
    const auto again = ToolPermission::parse(entry);
    if (!again || *again != p) broken("an allowed-tools entry reads back from its text", entry);
  }
  for (const ToolPermission& p : skill->parse_allowed_tools())
    if (p.pattern == "*" && !skill->is_tool_allowed(p.tool))
      broken("an entry with the pattern * allows its tool", input);
  return 0;
}
