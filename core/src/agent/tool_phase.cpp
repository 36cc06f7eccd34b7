// The tool phase of a turn: a concurrent write batch when the reply
// qualifies, else every call in reply order through the checks
// (tool_gate.cpp), the dispatch and the outcome handling, each answered by
// exactly one tool result before the next call starts.
#include <chrono>
#include <utility>
#include <variant>

#include "agent/run_state.hpp"
#include "platform/trace/log.hpp"

namespace qavo::agent::detail {
namespace {

// What becomes of a call by its verdict; one closed set, so that a new way
// to leave the checks must be named here.
struct AnswerCall {
  RunState& st;
  const PipelineCall& pc;

  rt::Task<Expected<void>> operator()(Admitted&) {
    auto result = co_await run_admitted(st, pc);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_await finish_call(st, pc, std::move(*result));
    co_return Expected<void>();
  }
  // Answered with its text alone, without the outcome handling.
  rt::Task<Expected<void>> operator()(TurnedAway& away) {
    st.history.push_back(llm::Message::tool_result(pc.call.id, std::move(away.text), true));
    co_return Expected<void>();
  }
  rt::Task<Expected<void>> operator()(Refused& refused) {
    co_await finish_call(st, pc, std::move(refused.result));
    co_return Expected<void>();
  }
};

}  // namespace

rt::Task<Expected<void>> run_tool_phase(RunState& st, std::vector<llm::ToolCall> calls) {
  if (co_await forms_write_batch(st, calls)) {
    co_await run_write_batch(st, calls);
    co_return Expected<void>();
  }
  for (const auto& call : calls) {
    st.tool_calls_count += 1;
    PipelineCall pc{call, call.args, {}, std::chrono::steady_clock::now(), {}};
    trace::info("Tool execution started", {{"tool_name", call.name}, {"tool_id", call.id}});

    auto verdict = co_await gate_call(st, pc);
    if (!verdict) co_return std::unexpected(std::move(verdict.error()));
    AnswerCall answer{st, pc};
    auto answered = co_await std::visit(answer, *verdict);
    if (!answered) co_return answered;
  }
  co_return Expected<void>();
}

}  // namespace qavo::agent::detail
