// The automatic compaction check after every reply: when the reply's input
// filled the context window up to the threshold, prune old tool outputs and
// have the middle of the conversation summarised.
#include <cmath>
#include <utility>

#include "agent/run_state.hpp"
#include "compaction/compaction.hpp"
#include "platform/trace/log.hpp"

namespace qavo::agent::detail {
namespace {

// The share of the context window the reply's input filled.
float window_used(const RunState& st, const llm::TokenUsage& usage) {
  return static_cast<float>(usage.prompt_tokens) / static_cast<float>(st.config.max_context_tokens);
}

}  // namespace

bool compaction_due(const RunState& st, const llm::TokenUsage& usage) {
  if (!st.config.auto_compact || st.config.max_context_tokens == 0) return false;
  const float threshold = st.config.auto_compact_threshold;
  return !std::isnan(threshold) && window_used(st, usage) >= threshold;
}

rt::Task<void> compact_history(RunState& st, const llm::TokenUsage& usage) {
  const float ratio = window_used(st, usage);
  const float threshold = st.config.auto_compact_threshold;
  const std::size_t before = st.history.size();
  st.kept_messages = 0;  // pruned or summarised, the front is no longer what the run was given
  trace::info("Auto-compact triggered", {{"used_tokens", usage.prompt_tokens},
                                         {"max_tokens", st.config.max_context_tokens},
                                         {"percent", ratio},
                                         {"threshold", threshold}});
  // Both steps rewrite earlier messages: the run takes a copy of its own
  // of the history it shares with the session first.
  if (auto pruned = compaction::prune_tool_outputs(st.history.edit())) {
    st.history.edit() = std::move(*pruned);
    trace::info("Tool output pruning applied", {});
  }
  // compact_messages keeps every tool call together with its result, so
  // the history stays one the provider accepts.
  auto compacted =
      co_await compaction::compact_messages(st.session_text(), st.history.edit(), st.loop.llm_client);
  if (compacted && *compacted) st.history.edit() = std::move(**compacted);
  // A failed summary leaves the pruned history; the run goes on.

  AgentEvent event{AgentEvent::ContextCompacted{st.session_text(), before, st.history.size(), ratio}};
  co_await st.emit(std::move(event));
}

}  // namespace qavo::agent::detail
