// The tool phase of a turn: a concurrent write batch when the reply
// qualifies, else every call in reply order, each answered by exactly one
// tool result. Calls run directly through the tool executor.
#include <utility>

#include "agent/run_state.hpp"
#include "agent/tool_outcome.hpp"
#include "platform/trace/log.hpp"

namespace qavo::agent::detail {
namespace {

// The "__parse_error" text that a model client puts in place of arguments it
// could not parse; a member of another type is not the marker.
std::optional<std::string> parse_error_marker(const json::Value& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("__parse_error");
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

rt::Task<void> answer(RunState& st, const llm::ToolCall& call, const tools::ToolResult& result) {
  AgentEvent end{AgentEvent::ToolEnd{call.id, call.name, result.output, result.exit_code, result.metadata}};
  co_await st.emit(std::move(end));
  st.history.push_back(tool_result_message(call.id, result));
}

// One call of the sequential path, after the malformed-argument check.
rt::Task<void> run_call(RunState& st, const llm::ToolCall& call) {
  tools::ToolContext ctx = st.loop.streaming_tool_context(st.events, call.id, call.name);
  tools::ToolResult result =
      tool_result_to_tuple(co_await st.loop.execute_tool_queued_or_direct(call.name, call.args, ctx));
  if (st.config.security_provider)
    result.output = st.config.security_provider->sanitize_output(result.output);
  co_await answer(st, call, result);
  // `ctx` goes here, before the next call: its forwarder then drains and ends.
}

// Answers a call whose arguments did not parse; an error once too many came in a row.
rt::Task<Expected<void>> answer_malformed(RunState& st, const llm::ToolCall& call,
                                          const std::string& marker) {
  st.parse_error_count += 1;
  trace::warn("Malformed tool arguments from LLM", {{"tool", call.name},
                                                    {"parse_error_count", st.parse_error_count},
                                                    {"max_parse_retries", st.config.max_parse_retries}});
  const auto result = tools::ToolResult::error(call.name, "Error: " + marker);
  co_await answer(st, call, result);
  if (st.parse_error_count <= st.config.max_parse_retries) co_return Expected<void>();
  const std::string message = fmt::format(
      "LLM produced malformed tool arguments {} time(s) in a row (max_parse_retries={}); giving up",
      st.parse_error_count, st.config.max_parse_retries);
  trace::error(message, {});
  Error err = co_await st.fail(message);
  co_return std::unexpected(std::move(err));
}

}  // namespace

rt::Task<Expected<void>> run_tool_phase(RunState& st, std::vector<llm::ToolCall> calls) {
  if (forms_write_batch(st.loop, calls)) {
    co_await run_write_batch(st, calls);
    co_return Expected<void>();
  }
  for (const auto& call : calls) {
    st.tool_calls_count += 1;
    trace::info("Tool execution started", {{"tool_name", call.name}, {"tool_id", call.id}});
    if (auto marker = parse_error_marker(call.args)) {
      auto verdict = co_await answer_malformed(st, call, *marker);
      if (!verdict) co_return verdict;
      continue;
    }
    st.parse_error_count = 0;
    co_await run_call(st, call);
  }
  co_return Expected<void>();
}

}  // namespace qavo::agent::detail
