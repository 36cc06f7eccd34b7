/*
 * Records the token counts of a model call on the current trace span, and its stop reason when one
 * is given. A disabled span ends the work at once.
 */
#include "telemetry/llm_telemetry.hpp"

#include "platform/trace/span.hpp"

namespace qavo::telemetry {

void record_llm_usage(std::uint64_t prompt_tokens, std::uint64_t completion_tokens,
                      std::uint64_t total_tokens, std::optional<std::string_view> stop_reason) {
  const trace::Span span = trace::current_span();
  if (!span.enabled()) return;
  // Each field is checked by itself, so a span may declare just some of them.
  if (span.declares("qavo.llm.prompt_tokens")) span.record("qavo.llm.prompt_tokens", prompt_tokens);
  if (span.declares("qavo.llm.completion_tokens"))
    span.record("qavo.llm.completion_tokens", completion_tokens);
  if (span.declares("qavo.llm.total_tokens")) span.record("qavo.llm.total_tokens", total_tokens);
  if (stop_reason && span.declares("qavo.llm.stop_reason")) span.record("qavo.llm.stop_reason", *stop_reason);
}

}  // namespace qavo::telemetry
