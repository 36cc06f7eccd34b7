#include "tools/registry.hpp"

#include <chrono>
#include <utility>

#include "platform/trace/log.hpp"
#include "platform/trace/span.hpp"
#include "telemetry/tool_telemetry.hpp"

namespace qavo::tools {

namespace {

// Records the tool telemetry on the span that was current when the call
// began: a coroutine may resume on another thread, whose current span is
// not the caller's.
void record_on(const trace::Span& span, std::int32_t exit_code, std::chrono::steady_clock::time_point start) {
  if (!span.enabled()) return;
  auto entered = span.enter();
  telemetry::record_tool_result(exit_code, std::chrono::steady_clock::now() - start);
}

}  // namespace

ToolRegistry::ToolRegistry(std::filesystem::path workspace)
    : default_context_(ToolContext(std::move(workspace))) {}

void ToolRegistry::register_tool(std::shared_ptr<Tool> tool) {
  std::string name = tool->name();
  if (read_or_recover(builtin_names_)->contains(name)) {
    trace::warn("Rejected registration of tool '{}': cannot shadow builtin", name);
    return;
  }
  std::shared_ptr<Tool> replaced;  // released after the lock
  {
    auto tools = write_or_recover(tools_);
    trace::debug("Registering tool: {}", name);
    auto [it, inserted] = tools->try_emplace(name, tool);
    if (!inserted) replaced = std::exchange(it->second, std::move(tool));
  }
}

void ToolRegistry::register_builtin(std::shared_ptr<Tool> tool) {
  std::string name = tool->name();
  std::shared_ptr<Tool> replaced;
  {
    auto tools = write_or_recover(tools_);
    auto names = write_or_recover(builtin_names_);
    trace::debug("Registering builtin tool: {}", name);
    auto [it, inserted] = tools->try_emplace(name, tool);
    if (!inserted) replaced = std::exchange(it->second, std::move(tool));
    names->insert(std::move(name));
  }
}

bool ToolRegistry::unregister(std::string_view name) {
  std::shared_ptr<Tool> removed;
  {
    auto tools = write_or_recover(tools_);
    trace::debug("Unregistering tool: {}", name);
    auto it = tools->find(std::string(name));
    if (it == tools->end()) return false;
    removed = std::move(it->second);
    tools->erase(it);
  }
  return true;
}

void ToolRegistry::unregister_by_prefix(std::string_view prefix) {
  std::vector<std::shared_ptr<Tool>> removed;
  {
    auto tools = write_or_recover(tools_);
    for (auto it = tools->begin(); it != tools->end();) {
      if (it->first.starts_with(prefix)) {
        removed.push_back(std::move(it->second));
        it = tools->erase(it);
      } else {
        ++it;
      }
    }
    trace::debug("Unregistered tools with prefix: {}", prefix);
  }
}

std::shared_ptr<Tool> ToolRegistry::get(std::string_view name) const {
  auto tools = read_or_recover(tools_);
  auto it = tools->find(std::string(name));
  return it == tools->end() ? nullptr : it->second;
}

std::vector<llm::ToolDefinition> ToolRegistry::definitions() const {
  auto tools = read_or_recover(tools_);
  std::vector<llm::ToolDefinition> out;
  out.reserve(tools->size());
  for (const auto& [key, tool] : *tools)
    out.push_back({tool->name(), tool->description(), tool->parameters()});
  return out;
}

void ToolRegistry::set_sandbox(std::shared_ptr<ShellSandbox> sandbox) {
  std::shared_ptr<ShellSandbox> replaced;
  auto ctx = write_or_recover(default_context_);
  replaced = std::exchange(ctx->sandbox, std::move(sandbox));
}

void ToolRegistry::set_processes(ProcessScope processes) {
  auto ctx = write_or_recover(default_context_);
  std::swap(ctx->processes, processes);  // the old scope goes after the lock
}

ToolContext ToolRegistry::context() const { return *read_or_recover(default_context_); }

rt::Task<Expected<ToolResult>> ToolRegistry::execute_with_context(std::string name, const json::Value& args,
                                                                  const ToolContext& ctx) const {
  return execute_with_context(std::move(name), args, ctx, trace::current_span());
}

rt::Task<Expected<ToolResult>> ToolRegistry::execute_with_context(std::string name, const json::Value& args,
                                                                  const ToolContext& ctx,
                                                                  trace::Span span) const {
  const auto start = std::chrono::steady_clock::now();

  auto tool = get(name);
  if (!tool) {
    auto result = ToolResult::error(name, "Unknown tool: " + name);
    record_on(span, result.exit_code, start);
    co_return result;
  }

  auto output = co_await tool->execute(args, ctx);
  if (!output) co_return std::unexpected(std::move(output.error()));
  auto result = ToolResult::from_output(name, std::move(*output));
  tool.reset();
  record_on(span, result.exit_code, start);
  co_return result;
}

}  // namespace qavo::tools
