// Independent file writes of one reply, run concurrently inside the run's
// own task and answered afterwards in call order.

#include <filesystem>
#include <set>
#include <utility>

#include "agent/run_state.hpp"
#include "agent/tool_outcome.hpp"
#include "platform/json/args.hpp"
#include "platform/runtime/join_all.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/log.hpp"
#include "protocol/tool_facts.hpp"
#include "tools/path.hpp"

namespace qavo::agent {

bool AgentLoop::is_parallel_safe_write(std::string_view tool_name) {
  return protocol::tool_facts(tool_name).parallel_write;
}

std::optional<std::string> AgentLoop::extract_write_path(const json::Value& args) {
  return json::get_string(args, protocol::kParallelWritePathArgument);
}

namespace detail {
namespace {

// The file a write of `path` lands on, however the call spells it: links in
// its folders and at its end followed and ".." taken after them, as the file
// system takes them; below a folder that does not exist yet, the rest as
// written. Blocking.
std::filesystem::path written_file(const std::filesystem::path& workspace, const std::string& path) {
  if (auto target = tools::resolve_write_target(workspace, path)) return std::move(*target);
  const std::filesystem::path joined = workspace / path;
  if (auto parent = tools::planned_parent(joined); parent && *parent) return **parent / joined.filename();
  return joined.lexically_normal();
}

// Whether the paths name as many files as they are.
bool distinct_files(const std::filesystem::path& workspace, const std::vector<std::string>& paths) {
  std::set<std::filesystem::path> files;
  for (const std::string& path : paths) files.insert(written_file(workspace, path));
  return files.size() == paths.size();
}

rt::Task<Expected<tools::ToolResult>> write_job(std::shared_ptr<tools::ToolExecutor> executor,
                                                std::string name, json::Value args, tools::ToolContext ctx) {
  co_return co_await executor->execute_with_context(std::move(name), args, ctx);
}

}  // namespace

rt::Task<bool> forms_write_batch(RunState& st, const std::vector<llm::ToolCall>& calls) {
  if (calls.size() < 2 || st.config.confirmation_manager) co_return false;
  for (const auto& call : calls)
    if (!AgentLoop::is_parallel_safe_write(call.name)) co_return false;
  std::vector<std::string> paths;
  for (const auto& call : calls) {
    auto path = AgentLoop::extract_write_path(call.args);
    if (!path) co_return false;
    paths.push_back(std::move(*path));
  }
  // The checks of every route, asked without a word: a call they would not
  // admit at once takes the sequential path and its refusal there.
  const CallScope& scope = st.call_scope();
  for (const auto& call : calls)
    if (!co_await admits_unasked(scope, call)) co_return false;
  // Paths are compared as the files they name: "a.txt", "./a.txt" and
  // "link/../a.txt" may be one file and must not be written at once.
  auto compare = [workspace = st.loop.tool_context.workspace, paths = std::move(paths)] {
    return distinct_files(workspace, paths);
  };
  co_return co_await rt::spawn_blocking(std::move(compare));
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
