/*
 * Builds a task executor over a scripted model client and turns what a run left behind into plain
 * lists that tests can compare. The constructor opens the event broadcast and makes the executor;
 * run() then blocks on one task and hands it the sending end, and drain() empties the receiving
 * end afterwards. The sandbox fake records commands under a mutex, because runs may call it from
 * other threads.
 */
#include "subagents_fixture.hpp"

#include <utility>

#include "platform/runtime/runtime.hpp"

namespace qavo::testing {

std::vector<std::pair<std::string, std::string>> RecordingHooks::pre_tool_uses() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : of<hooks::PreToolUseEvent>()) out.emplace_back(p.tool, p.session_id);
  return out;
}

rt::Task<Expected<tools::ShellSandboxOutput>> RecordingSandbox::run_command(const std::string& command,
                                                                            const std::string&) {
  {
    // The inner block ends the lock before the coroutine returns its result.
    std::lock_guard lock(mu_);
    commands_.push_back(command);
  }
  co_return tools::ShellSandboxOutput{
      .stdout_text = "sandboxed: " + command, .stderr_text = "", .exit_code = 0};
}

std::vector<std::string> RecordingSandbox::commands() const {
  // Held while the returned copy is made, so a command recorded meanwhile cannot disturb it.
  std::lock_guard lock(mu_);
  return commands_;
}

// Does not wait: it stops at the first try_recv() without an event, so call it once the run has
// ended. The events are taken out, and a second call gives only newer ones.
std::vector<protocol::AgentEvent> drain(const rt::BroadcastReceiver<protocol::AgentEvent>& rx) {
  std::vector<protocol::AgentEvent> out;
  while (auto e = rx.try_recv()) out.push_back(std::move(*e));
  return out;
}

std::vector<std::string> types_of(const std::vector<protocol::AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.type());
  return out;
}

// Results whose content is not plain text are left out, so an index here may differ from the
// block's index in the message.
std::vector<std::string> tool_results(const FakeLlmClient::Request& request) {
  std::vector<std::string> out;
  if (request.messages.empty()) return out;
  for (const auto& block : request.messages.back().content)
    if (auto* r = block.get<llm::ContentBlock::ToolResult>())
      if (auto* text = std::get_if<std::string>(&r->content.form)) out.push_back(*text);
  return out;
}

// The parent context is built from the workspace path, so `ws` must stay declared before `parent`.
Delegation::Delegation() : parent(ws.path()) {
  auto [tx, rx] = rt::broadcast<protocol::AgentEvent>(1024);
  events = std::move(tx);
  received = std::move(rx);
  remake();
}

// The new executor starts without the scope given to the old one, so inherit() has to be called
// after this.
void Delegation::remake() {
  executor = std::make_shared<subagents::TaskExecutor>(ws.str(), registry, client, manager);
}

Expected<subagents::TaskResult> Delegation::run(subagents::TaskParams params) {
  // The sender is passed as a copy, which lets the same fixture run several tasks.
  return rt::block_on(executor->execute(std::move(params), parent, events));
}

subagents::TaskParams params_of(std::string agent, std::string prompt, bool permissive,
                                std::optional<std::uint64_t> max_steps) {
  return subagents::TaskParams{.agent = std::move(agent),
                               .description = "a test task",
                               .prompt = std::move(prompt),
                               .background = false,
                               .max_steps = max_steps,
                               .permissive = permissive};
}

}  // namespace qavo::testing
