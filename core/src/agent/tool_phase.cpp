// The tool phase of a turn: a concurrent write batch when the reply
// qualifies, else every call in reply order through the gate, the
// permission step and the outcome handling, each answered by exactly one
// tool result before the next call starts.
#include <chrono>
#include <utility>

#include "agent/run_state.hpp"
#include "platform/trace/log.hpp"

namespace qavo::agent::detail {

rt::Task<Expected<void>> run_tool_phase(RunState& st, std::vector<llm::ToolCall> calls) {
  if (co_await forms_write_batch(st.loop, calls)) {
    co_await run_write_batch(st, calls);
    co_return Expected<void>();
  }
  for (const auto& call : calls) {
    st.tool_calls_count += 1;
    PipelineCall pc{call, call.args, {}, std::chrono::steady_clock::now()};
    trace::info("Tool execution started", {{"tool_name", call.name}, {"tool_id", call.id}});

    auto verdict = co_await gate_call(st, pc);
    if (!verdict) co_return std::unexpected(std::move(verdict.error()));
    if (*verdict == GateVerdict::Refused) continue;

    auto result = co_await permit_and_run(st, pc);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_await finish_call(st, pc, std::move(*result));
  }
  co_return Expected<void>();
}

}  // namespace qavo::agent::detail
