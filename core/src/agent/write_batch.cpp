// Independent file writes of one reply, run concurrently inside the run's
// own task and answered afterwards in call order.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <set>
#include <utility>

#include "agent/run_state.hpp"
#include "agent/skill_gate.hpp"
#include "agent/tool_outcome.hpp"
#include "platform/json/args.hpp"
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

namespace asio = boost::asio;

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

  auto ex = co_await asio::this_coro::executor;
  using Op =
      decltype(asio::co_spawn(ex, std::declval<rt::Task<Expected<tools::ToolResult>>>(), asio::deferred));
  std::vector<Op> jobs;
  jobs.reserve(calls.size());
  for (const auto& call : calls)
    jobs.push_back(asio::co_spawn(
        ex, write_job(st.loop.tool_executor, call.name, call.args, st.loop.tool_context), asio::deferred));
  auto [order, failures, results] = co_await asio::experimental::make_parallel_group(std::move(jobs))
                                        .async_wait(asio::experimental::wait_for_all(), asio::deferred);
  (void)order;

  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& call = calls[i];
    st.tool_calls_count += 1;
    Expected<tools::ToolResult> result =
        failures[i] ? Expected<tools::ToolResult>(std::unexpected(Error("tool task failed")))
                    : std::move(results[i]);
    ToolOutcome outcome = tool_result_to_tuple(std::move(result));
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
