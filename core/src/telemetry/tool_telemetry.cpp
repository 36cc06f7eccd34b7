/*
 * Records exit code, success and duration of a tool call on the current trace span.
 */
#include "telemetry/tool_telemetry.hpp"

#include "platform/trace/span.hpp"

namespace qavo::telemetry {

void record_tool_result(std::int32_t exit_code, std::chrono::nanoseconds duration) {
  const trace::Span span = trace::current_span();
  if (!span.enabled()) return;
  // The cast cuts toward zero: 1,999,999 ns counts as 1 ms.
  const auto whole_ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  // Clamped before the cast, as a negative count would wrap to a huge unsigned value.
  const auto ms = static_cast<std::uint64_t>(whole_ms < 0 ? 0 : whole_ms);
  if (span.declares("qavo.tool.exit_code"))
    span.record("qavo.tool.exit_code", static_cast<std::int64_t>(exit_code));
  if (span.declares("qavo.tool.success")) span.record("qavo.tool.success", exit_code == 0);
  if (span.declares("qavo.tool.duration_ms")) span.record("qavo.tool.duration_ms", ms);
}

}  // namespace qavo::telemetry
