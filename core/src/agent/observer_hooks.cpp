// The hooks that only observe a run. Each event goes to the hook engine on a
// detached task that owns the event and a reference to the engine, so a slow
// handler costs the run only the copy of the event.
#include <utility>

#include "agent/loop.hpp"
#include "hooks/hook_executor.hpp"
#include "platform/runtime/spawn.hpp"

namespace qavo::agent {
namespace {

rt::Task<void> fire_detached(std::shared_ptr<hooks::HookExecutor> engine, hooks::HookEvent event) {
  co_await engine->fire(event);
}

void start(const std::shared_ptr<hooks::HookExecutor>& engine, hooks::HookEvent event) {
  rt::spawn(fire_detached(engine, std::move(event))).detach();
}

// Handlers read signed 32-bit counts: the low 32 bits of each.
hooks::TokenUsageInfo usage_info(const llm::TokenUsage& usage) {
  return {static_cast<std::int32_t>(usage.prompt_tokens), static_cast<std::int32_t>(usage.completion_tokens),
          static_cast<std::int32_t>(usage.total_tokens)};
}

}  // namespace

void AgentLoop::fire_post_tool_use(std::string session_id, std::string tool, const json::Value& args,
                                   std::string output, bool success, std::uint64_t duration_ms) const {
  if (!config.hook_engine) return;
  hooks::ToolResultData result{success, std::move(output), success ? 0 : 1, duration_ms};
  start(config.hook_engine, hooks::HookEvent{hooks::PostToolUseEvent{std::move(session_id), std::move(tool),
                                                                     args, std::move(result)}});
}

void AgentLoop::fire_post_response(std::string session_id, std::string response_text,
                                   std::uint64_t tool_calls_count, const llm::TokenUsage& usage,
                                   std::uint64_t duration_ms) const {
  if (!config.hook_engine) return;
  start(config.hook_engine,
        hooks::HookEvent{hooks::PostResponseEvent{std::move(session_id), std::move(response_text),
                                                  tool_calls_count, usage_info(usage), duration_ms}});
}

void AgentLoop::fire_on_error(std::string session_id, hooks::ErrorType error_type, std::string message,
                              json::Value context) const {
  if (!config.hook_engine) return;
  start(config.hook_engine, hooks::HookEvent{hooks::OnErrorEvent{std::move(session_id), error_type,
                                                                 std::move(message), std::move(context)}});
}

}  // namespace qavo::agent
