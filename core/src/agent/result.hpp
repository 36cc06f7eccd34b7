#pragma once
// AgentResult: what a successful run hands back to its caller.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "llm/types.hpp"

namespace qavo::agent {

struct AgentResult {
  std::string text;                    // the final reply's text, redacted when a security provider is set
  std::vector<llm::Message> messages;  // the working history at the end of the run
  llm::TokenUsage usage;               // summed over the run's replies; cache counts absent
  std::uint64_t tool_calls_count = 0;  // every call taken up, refused ones included
  // How many messages at the front of `messages` are those the run started
  // from, unchanged (0 when not known, as after a compaction): a caller
  // holding them need only append the rest.
  std::size_t kept_messages = 0;
  // Set only for a run that was given a shared front (RunRequest::history):
  // the working history is then *front followed by `messages`, and
  // kept_messages counts from the front's first message. The session that
  // lent the front joins the two before its callers see the result.
  std::shared_ptr<const std::vector<llm::Message>> front = nullptr;
};

}  // namespace qavo::agent
