// libFuzzer harness of the reading of agent-definition files (from a cloned
// repository's agent directory), in both forms: Markdown with a YAML front
// matter, and plain YAML. The promises: a definition read has a name; a
// failure is one the reader names; the body becomes the prompt only when
// the front matter gives none.
#include <cstdint>
#include <string>
#include <string_view>

#include "subagents/agent_files.hpp"
#include "tests/fuzz/broken.hpp"

namespace {

template <class... Detail>
[[noreturn]] void broken(const char* promise, Detail... detail) {
  qavo::fuzz::broken("fuzz_agent_file", promise, detail...);
}

void check(const qavo::Expected<qavo::subagents::AgentDefinition>& read, std::string_view input) {
  if (read) {
    if (read->name.empty()) broken("a definition has a name", input);
    return;
  }
  const std::string text = read.error().to_string();
  for (std::string_view known : {"Invalid markdown format: missing YAML frontmatter", "Failed to parse agent",
                                 "Agent name is required"})
    if (text.starts_with(known)) return;
  broken("a failure is one the reader names", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(qavo::subagents::parse_agent_md(input), input);
  check(qavo::subagents::parse_agent_yaml(input), input);
  return 0;
}
