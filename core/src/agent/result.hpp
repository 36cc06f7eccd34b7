#pragma once
// AgentResult: what a successful run hands back to its caller.
#include <cstdint>
#include <string>
#include <vector>

#include "llm/types.hpp"

namespace qavo::agent {

struct AgentResult {
  std::string text;                    // the final reply's text, redacted when a security provider is set
  std::vector<llm::Message> messages;  // the working history at the end of the run
  llm::TokenUsage usage;               // summed over the run's replies; cache counts absent
  std::uint64_t tool_calls_count = 0;  // every call taken up, refused ones included
};

}  // namespace qavo::agent
