#pragma once
// The outcome of one tool call on the caller's current span: the fields
// qavo.tool.exit_code, qavo.tool.success (exit code 0) and
// qavo.tool.duration_ms (whole milliseconds), each only when the current
// span declares it. Never fails, never logs.
#include <chrono>
#include <cstdint>

namespace qavo::telemetry {

void record_tool_result(std::int32_t exit_code, std::chrono::nanoseconds duration);

}  // namespace qavo::telemetry
