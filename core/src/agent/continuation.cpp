// Continuation of replies that look unfinished, within the run's limits.
#include "agent/continuation.hpp"

#include <string>

#include "agent/run_state.hpp"
#include "platform/text/case.hpp"
#include "platform/text/whitespace.hpp"
#include "platform/trace/log.hpp"

namespace qavo::agent {

bool AgentLoop::looks_incomplete(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return true;
  // Punctuation counts only on a short single line: a long or multi-line
  // answer may well end in a colon or a comma.
  if (trimmed.size() < 80 && trimmed.find('\n') == std::string_view::npos) {
    if (trimmed.ends_with(':') || trimmed.ends_with(',')) return true;
    if (trimmed.size() > 2 && (trimmed.ends_with("...") || trimmed.ends_with("\u2026"))) return true;
  }
  const std::string lower = text::to_lower(trimmed);
  for (auto phrase : kIncompletePhrases)
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

namespace detail {

bool continue_unfinished(RunState& st, const llm::LlmResponse& reply) {
  // A refusal is the model's answer; pressing on would push it to do what
  // it declined.
  if (reply.is_refusal()) return false;
  if (!st.config.continuation_enabled) return false;
  if (st.continuation_count >= st.config.max_continuation_turns) return false;
  if (st.turn >= st.config.max_tool_rounds) return false;
  if (!AgentLoop::looks_incomplete(reply.text())) return false;
  st.continuation_count += 1;
  trace::info("Injecting continuation message \u2014 response looks incomplete",
              {{"turn", st.turn},
               {"continuation", st.continuation_count},
               {"max_continuation", st.config.max_continuation_turns}});
  st.history.push_back(llm::Message::user(std::string(kContinuationPrompt)));
  return true;
}

}  // namespace detail
}  // namespace qavo::agent
