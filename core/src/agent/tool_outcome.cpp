#include "agent/tool_outcome.hpp"

#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <string_view>
#include <utility>

#include "agent/run_state.hpp"
#include "memory/agent_memory.hpp"
#include "platform/ids/uuid.hpp"
#include "platform/text/case.hpp"
#include "platform/trace/log.hpp"
#include "telemetry/tool_telemetry.hpp"

namespace qavo::agent {
namespace {

// Words in an error that say the failure may pass if the call is repeated.
constexpr std::array<std::string_view, 12> kTransientMarkers = {
    "timeout",           "timed out",           "connection refused",
    "connection reset",  "broken pipe",         "temporarily unavailable",
    "os error 11",       "os error 35",         "rate limit",
    "too many requests", "service unavailable", "network unreachable",
};
constexpr std::string_view kTransientHint = " [transient \u2014 you may retry this tool call]";
constexpr std::string_view kPermanentHint = " [permanent \u2014 do not retry without changing the arguments]";
// Outcomes the pre-tool-use hook is shown, newest last.
constexpr std::size_t kRecentToolsKept = 8;

bool is_transient(std::string_view message) {
  const std::string lower = text::to_lower(message);
  for (auto marker : kTransientMarkers)
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

}  // namespace

tools::ToolResult tool_result_to_tuple(Expected<tools::ToolResult> outcome) {
  if (outcome) return std::move(*outcome);
  const std::string& message = outcome.error().message();
  return tools::ToolResult::error({},
                                  "Tool execution error: " + message +
                                      std::string(is_transient(message) ? kTransientHint : kPermanentHint));
}

llm::Message tool_result_message(const std::string& tool_use_id, const tools::ToolResult& result) {
  if (result.images.empty()) return llm::Message::tool_result(tool_use_id, result.output, result.is_error());
  return llm::Message::tool_result_with_images(tool_use_id, result.output, result.images, result.is_error());
}

namespace detail {
namespace {

// Records the call in memory, a failure when its exit code is not 0. The
// prompt is redacted like the output: a memory outlives the run.
// Only called with a memory: the settings outlive the run, and with them
// the memory.
rt::Task<void> remember_call(RunState& st, const std::string& tool, const tools::ToolResult& result) {
  memory::AgentMemory& memory = *st.config.memory;
  std::string prompt = st.effective_prompt;
  if (st.config.security_provider) prompt = st.config.security_provider->sanitize_output(prompt);
  const bool failed = result.exit_code != 0;
  // The tool list of a call's record holds just its own tool.
  std::vector<std::string> tools(1, tool);
  Expected<void> stored;
  if (failed) {
    stored = co_await memory.remember_failure(std::move(prompt), result.output, std::move(tools));
  } else {
    stored = co_await memory.remember_success(std::move(prompt), std::move(tools), result.output);
  }
  if (!stored) {
    trace::warn(fmt::format("Failed to store memory after tool execution: {}", stored.error().message()), {});
    co_return;
  }
  const std::string type = failed ? "failure" : "success";
  std::vector<std::string> tags{type, tool};
  AgentEvent event{AgentEvent::MemoryStored{ids::uuid_v4(), type, failed ? 0.9f : 0.8f, std::move(tags)}};
  co_await st.emit(std::move(event));
}

}  // namespace

rt::Task<void> finish_call(RunState& st, const PipelineCall& pc, tools::ToolResult result) {
  const auto& call = pc.call;
  const auto duration = std::chrono::steady_clock::now() - pc.started;
  telemetry::record_tool_result(result.exit_code, duration);

  if (st.config.security_provider)
    result.output = st.config.security_provider->sanitize_output(result.output);

  st.recent_tools.push_back(pc.signature + (result.is_error() ? " => error" : " => ok"));
  while (st.recent_tools.size() > kRecentToolsKept) st.recent_tools.pop_front();

  const rt::Executor self = co_await boost::asio::this_coro::executor;
  st.loop.fire_post_tool_use(st.session_text(), call.name, pc.args, result.output, !result.is_error(),
                             ids::whole_millis(duration), &self);

  if (st.config.memory) co_await remember_call(st, call.name, result);

  AgentEvent end{AgentEvent::ToolEnd{call.id, call.name, result.output, result.exit_code, result.metadata}};
  co_await st.emit(std::move(end));
  st.history.push_back(tool_result_message(call.id, result));
}

}  // namespace detail
}  // namespace qavo::agent
