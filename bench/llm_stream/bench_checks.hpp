#pragma once
// What the model-call benchmarks share: the check that their work was done
// and the agent's own tool definitions to send.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "llm/response.hpp"
#include "tools/builtin/register.hpp"
#include "tools/registry.hpp"

namespace qavo::bench {

inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark check failed: %s\n", what);
    std::abort();
  }
}

// The built-in tools' definitions, in name order as a run sends them, and
// sealed as a registry's shared list is: the fixtures holding them never
// change them.
inline std::vector<llm::ToolDefinition> builtin_tools() {
  tools::ToolRegistry registry("/tmp");
  tools::register_builtins(registry);
  std::vector<llm::ToolDefinition> out = registry.definitions();
  std::ranges::sort(out, {}, &llm::ToolDefinition::name);
  for (auto& definition : out) definition.seal.seal();
  return out;
}

}  // namespace qavo::bench
