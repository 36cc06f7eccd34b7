// Independent file writes of one reply, run concurrently inside the run's
// own task and answered afterwards in call order.

#include <filesystem>
#include <set>
#include <utility>

#include "agent/run_state.hpp"
#include "agent/skill_gate.hpp"
#include "agent/tool_outcome.hpp"
#include "platform/json/args.hpp"
#include "platform/runtime/join_all.hpp"
#include "platform/trace/log.hpp"
#include "protocol/tool_facts.hpp"

namespace qavo::agent {

bool AgentLoop::is_parallel_safe_write(std::string_view tool_name) {
  return protocol::tool_facts(tool_name).parallel_write;
}

std::optional<std::string> AgentLoop::extract_write_path(const json::Value& args) {
  return json::get_string(args, protocol::kParallelWritePathArgument);
}

namespace detail {
namespace {

rt::Task<Expected<tools::ToolResult>> write_job(std::shared_ptr<tools::ToolExecutor> executor,
                                                std::string name, json::Value args, tools::ToolContext ctx) {
  co_return co_await executor->execute_with_context(std::move(name), args, ctx);
}

}  // namespace

bool forms_write_batch(const AgentLoop& loop, const std::vector<llm::ToolCall>& calls) {
  const AgentConfig& config = loop.config;
  if (config.hook_engine || calls.size() < 2 || config.confirmation_manager) return false;
  for (const auto& call : calls)
    if (!AgentLoop::is_parallel_safe_write(call.name)) return false;
  // Paths are compared as the files they name: "a.txt" and "./a.txt" are
  // one file and must not be written at once.
  std::set<std::filesystem::path> paths;
  for (const auto& call : calls) {
    auto path = AgentLoop::extract_write_path(call.args);
    if (!path) return false;
    paths.insert((loop.tool_context.workspace / *path).lexically_normal());
  }
  if (paths.size() != calls.size()) return false;
  for (const auto& call : calls)
    if (!skill_gate_admits(config.skill_registry.get(), call.name)) return false;
  if (!config.permission_checker) return false;
  for (const auto& call : calls)
    if (config.permission_checker->check(call.name, call.args) != permissions::PermissionDecision::Allow)
      return false;
  return true;
}

rt::Task<void> run_write_batch(RunState& st, const std::vector<llm::ToolCall>& calls) {
  trace::info("Parallel write batch: executing " + std::to_string(calls.size()) +
                  " independent file writes concurrently",
              {{"count", calls.size()}});

  std::vector<rt::Task<Expected<tools::ToolResult>>> jobs;
  jobs.reserve(calls.size());
  for (const auto& call : calls)
    jobs.push_back(write_job(st.loop.tool_executor, call.name, call.args, st.loop.tool_context));
  auto results = co_await rt::join_all(std::move(jobs));

  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& call = calls[i];
    st.tool_calls_count += 1;
    Expected<tools::ToolResult> result =
        results[i] ? std::move(*results[i])
                   : Expected<tools::ToolResult>(std::unexpected(Error("tool task failed")));
    tools::ToolResult outcome = tool_result_to_tuple(std::move(result));
    if (st.config.security_provider)
      outcome.output = st.config.security_provider->sanitize_output(outcome.output);
    AgentEvent end{
        AgentEvent::ToolEnd{call.id, call.name, outcome.output, outcome.exit_code, outcome.metadata}};
    co_await st.emit(std::move(end));
    st.history.push_back(tool_result_message(call.id, outcome));
  }
}

}  // namespace detail
}  // namespace qavo::agent
