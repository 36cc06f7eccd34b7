#pragma once
// What the delegation tests share: a task executor over the scripted model
// client on a temporary workspace, the parent's collaborators a child
// inherits (hooks, a sandbox, a security provider) as recording fakes, and
// the events a run sent to the session's broadcast.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hooks/hook_executor.hpp"
#include "platform/runtime/broadcast.hpp"
#include "protocol/agent_event.hpp"
#include "security/security_provider.hpp"
#include "subagents/task_executor.hpp"
#include "support/fake_hooks.hpp"
#include "support/fake_llm_client.hpp"
#include "support/fake_security.hpp"
#include "support/temp_dir.hpp"
#include "tools/shell_sandbox.hpp"

namespace qavo::testing {

// The shared hook fake, with the pre-tool-use events' tools and session ids.
class RecordingHooks : public FakeHooks {
 public:
  std::vector<std::pair<std::string, std::string>> pre_tool_uses() const;
};

// Answers every command with "sandboxed: {command}" and records them.
class RecordingSandbox : public tools::ShellSandbox {
 public:
  rt::Task<Expected<tools::ShellSandboxOutput>> run_command(const std::string& command,
                                                            const std::string& workdir) override;
  std::vector<std::string> commands() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
};

// The events a broadcast received so far.
std::vector<protocol::AgentEvent> drain(const rt::BroadcastReceiver<protocol::AgentEvent>& rx);
std::vector<std::string> types_of(const std::vector<protocol::AgentEvent>& events);

// The texts of the tool results in a recorded request's last message.
std::vector<std::string> tool_results(const FakeLlmClient::Request& request);

// A task executor on a temporary workspace over a scripted client; its
// children inherit `scope` (set it before running).
struct Delegation {
  Delegation();
  void inherit(subagents::ParentScope scope) { executor->inherit(std::move(scope)); }
  // execute() blocking.
  Expected<subagents::TaskResult> run(subagents::TaskParams params);

  TempDir ws;
  std::shared_ptr<FakeLlmClient> client = std::make_shared<FakeLlmClient>();
  std::shared_ptr<subagents::AgentRegistry> registry = std::make_shared<subagents::AgentRegistry>();
  std::shared_ptr<mcp::McpManager> manager;  // set before the executor is made to offer its tools
  std::shared_ptr<subagents::TaskExecutor> executor;
  tools::ToolContext parent;
  std::optional<rt::BroadcastSender<protocol::AgentEvent>> events;
  std::optional<rt::BroadcastReceiver<protocol::AgentEvent>> received;

  // Makes the executor anew (after `manager` was set).
  void remake();
};

subagents::TaskParams params_of(std::string agent, std::string prompt, bool permissive = false,
                                std::optional<std::uint64_t> max_steps = std::nullopt);

}  // namespace qavo::testing
