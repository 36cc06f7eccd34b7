#pragma once
// Agent: built once from a configuration (a file path or inline HCL), then
// the source of sessions. Holds what every session of it shares: the parsed
// configuration, the default model client, the base run settings with the
// agent's skill registry, and the manager of the configured tool servers with
// the tools they listed. Read-only once built except for that tool list
// (refresh_mcp_tools) and the servers the agent or its sessions add to the
// shared manager; shared between threads.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/config.hpp"
#include "api/agent_session.hpp"
#include "api/provider_transports.hpp"
#include "api/session_options.hpp"
#include "config/code_config.hpp"
#include "error.hpp"
#include "llm/client.hpp"
#include "mcp/manager.hpp"
#include "platform/runtime/task.hpp"
#include "subagents/agent_definition.hpp"

namespace qavo::api {

// What a configuration source names: a file, or inline HCL text.
struct ConfigSource {
  bool is_file = false;
  std::string text;  // the expanded path of a file, else the source as given
};

// The options of a session shaped by an agent definition
// (agent_operations.cpp); what the options set stands. A definition with
// allow or deny rules bounds the session (agent_bounds): its bounding
// policy becomes the check, or bounds the options' own checker. Its step limit
// fills an unset max_tool_rounds; its model an unset model ("provider/model",
// provider "anthropic" when it names none); its prompt an unset or empty
// `extra` slot.
SessionOptions options_for_agent(const subagents::AgentDefinition& definition, SessionOptions options);

// A source beginning "~/" is taken from $HOME (else $USERPROFILE); then a
// path whose extension is exactly "json" or "hcl" is a file, anything else
// inline HCL.
ConfigSource classify_config_source(std::string source);

class Agent {
 public:
  // The parts as they are; `from_config` is the usual way.
  Agent(std::shared_ptr<llm::LlmClient> llm_client, CodeConfig code_config, agent::AgentConfig config);
  // With the agent-wide tool-server manager (null: an empty one) and the
  // tools it listed, and the per-provider transports its default client was
  // made over (null: a fresh set).
  Agent(std::shared_ptr<llm::LlmClient> llm_client, CodeConfig code_config, agent::AgentConfig config,
        std::shared_ptr<mcp::McpManager> global_mcp, std::vector<std::pair<std::string, mcp::McpTool>> tools,
        std::shared_ptr<ProviderTransports> transports = nullptr);

  // Reads the configuration of a file path or inline HCL text, then from_config.
  static rt::Task<Result<std::shared_ptr<Agent>>> create(std::string source);
  // The default model's client, the base run settings (maxToolRounds), the
  // built-in skills and the configured tool servers: each enabled one
  // registered and connected in turn in one shared manager (a server that
  // fails to connect is logged and skipped, its configuration kept).
  static rt::Task<Result<std::shared_ptr<Agent>>> from_config(CodeConfig code_config);

  // A session on `workspace`: the options' "provider/model" gives it a
  // client of its own (over the agent's transport for that provider, so its
  // connections are pooled with every other client of the agent for that
  // provider), else it shares the agent's. It saves to the options'
  // store, else to a file store on the configured sessions directory; a file
  // store that cannot be made fails the opening, and so does a session_id
  // the store already holds (resume_session continues a stored session).
  // Blocks the calling thread: on a runtime worker it fails.
  Result<std::shared_ptr<AgentSession>> session(std::string workspace, SessionOptions options = {}) const;
  // True when opening a session with `options` may wait on something
  // outside the process: a session store to make or ask, a file memory
  // store, a lane queue, session-level tool servers to connect, or
  // directories of agents, skills or plugins to load. False: the opening
  // only builds objects in memory (and reads the workspace's AGENTS.md).
  bool opening_may_wait(const SessionOptions& options) const;
  // session with options_for_agent's options; fails as session does (a
  // definition's unknown model too).
  Result<std::shared_ptr<AgentSession>> session_for_agent(std::string workspace,
                                                          const subagents::AgentDefinition& definition,
                                                          SessionOptions options = {}) const;
  // session for a coroutine: opened on the blocking pool, so that its lane
  // queue, file memory and store are made as from a plain thread. The
  // caller keeps the agent alive until the task has completed.
  rt::Task<Result<std::shared_ptr<AgentSession>>> session_async(std::string workspace,
                                                                SessionOptions options = {}) const;
  // The session stored under `session_id` in the options' store, on the
  // stored workspace (which must still be a directory, and the options'
  // workspace when they name one) with the stored history, token totals
  // and cost records. Its rules are the options' alone: the stored
  // permission policy is never installed. Awaits the store on the
  // runtime: await it on a worker.
  rt::Task<Result<std::shared_ptr<AgentSession>>> resume_session_async(std::string session_id,
                                                                       SessionOptions options) const;
  // resume_session_async from a thread outside the runtime; on a worker
  // thread, where it may not block, it fails.
  Result<std::shared_ptr<AgentSession>> resume_session(std::string session_id, SessionOptions options) const;
  // Wires one session (session_wiring.hpp); never fails. `own_servers`
  // names the session-level servers merged into the shared manager, whose
  // tools the session offers beside the agent-wide ones.
  std::shared_ptr<AgentSession> build_session(std::string workspace,
                                              std::shared_ptr<llm::LlmClient> llm_client,
                                              const SessionOptions& options,
                                              std::vector<std::string> own_servers = {}) const;

  const std::shared_ptr<llm::LlmClient>& llm_client() const { return llm_client_; }
  const CodeConfig& code_config() const { return *code_config_; }
  // The same, shared with the sessions (never null).
  const std::shared_ptr<const CodeConfig>& shared_code_config() const { return code_config_; }
  const agent::AgentConfig& config() const { return config_; }
  // One transport per provider, shared by the agent's model clients.
  ProviderTransports& transports() const { return *transports_; }
  const std::shared_ptr<ProviderTransports>& shared_transports() const { return transports_; }
  // The manager of the configured tool servers and of those added live,
  // shared by every session; never null.
  const std::shared_ptr<mcp::McpManager>& global_mcp() const { return global_mcp_; }
  // Live tool servers for every session of the agent, as a session's
  // tool_servers() gives them (add, remove, status), with no session open.
  const std::shared_ptr<const SessionToolServers>& tool_servers() const { return tool_servers_; }
  // The agent-wide tools that new sessions register, as last listed.
  std::vector<std::pair<std::string, mcp::McpTool>> global_mcp_tools() const;
  // Asks every server the shared manager holds a client for (session-level
  // and live-added ones included) for its tools again and keeps them as the
  // tools of sessions opened afterwards; the open sessions' offers follow
  // their servers' new lists.
  rt::Task<void> refresh_mcp_tools() const;

 private:
  // session's work, on a thread that may block.
  Result<std::shared_ptr<AgentSession>> open_session(std::string workspace, SessionOptions options) const;

  std::shared_ptr<llm::LlmClient> llm_client_;
  std::shared_ptr<const CodeConfig> code_config_;
  agent::AgentConfig config_;
  std::shared_ptr<mcp::McpManager> global_mcp_ = std::make_shared<mcp::McpManager>();
  std::shared_ptr<const SessionToolServers> tool_servers_;
  std::shared_ptr<ProviderTransports> transports_ = std::make_shared<ProviderTransports>();
  struct McpToolCache {
    std::mutex mu;
    std::vector<std::pair<std::string, mcp::McpTool>> tools;
  };
  mutable McpToolCache global_mcp_tools_;
  // The client for a session's model override, shared by the sessions open
  // on the same override (as sessions on the default model share
  // `llm_client_`) while any of them lives.
  Result<std::shared_ptr<llm::LlmClient>> override_client(const SessionOptions& options,
                                                          bool apply_overrides) const;
  struct OverrideKey {
    std::string model;
    std::optional<float> temperature;
    std::optional<std::uint64_t> thinking_budget;
    bool operator==(const OverrideKey&) const = default;
  };
  struct OverrideClients {
    std::mutex mu;
    std::vector<std::pair<OverrideKey, std::weak_ptr<llm::LlmClient>>> kept;
  };
  mutable OverrideClients override_clients_;
};

}  // namespace qavo::api
