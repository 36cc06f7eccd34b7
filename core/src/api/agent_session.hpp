#pragma once
// AgentSession: one conversation on one workspace, built by the session
// wiring (session_wiring.hpp) from a SessionParts and held by shared
// reference. What the wiring fixes is const: the id, the workspace, the run
// settings, the tool context and the collaborators. What changes lives in
// owned parts, each behind its own lock (or its collaborators' locks) and
// changed only through its methods: the history, the model in use, the runs
// in flight (tokens, running tool calls, usage), the schedule of recurring
// prompts, the slash commands, the lane queue, the hooks, the tool servers
// and the direct tool calls, each reached through one accessor. A prompt
// that begins with "/" is answered by the session's slash commands; the
// scheduler's fired prompts run after a successful send. Its agent
// definitions serve its delegation tools.
//
// The operations that wait are coroutines on `this` (or on a part): the
// caller keeps the session alive until the returned task has completed.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/config.hpp"
#include "agent/result.hpp"
#include "api/session_history.hpp"
#include "api/session_state.hpp"
#include "error.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/task.hpp"
#include "protocol/agent_event.hpp"
#include "team/agent_executor.hpp"
#include "tools/tool_context.hpp"

namespace qavo {
struct CodeConfig;
}
namespace qavo::agent {
class AgentLoop;
}
namespace qavo::hooks {
class HookEngine;
class HookExecutor;
}  // namespace qavo::hooks
namespace qavo::mcp {
class McpManager;
}
namespace qavo::memory {
class AgentMemory;
}
namespace qavo::session_lane_queue {
class SessionLaneQueue;
}
namespace qavo::store {
class SessionStore;
}
namespace qavo::subagents {
class AgentRegistry;
class TaskExecutor;
}  // namespace qavo::subagents
namespace qavo::tools {
class ToolExecutor;
}

namespace qavo::api {

class ProviderTransports;
class SessionHooks;
class SessionQueue;
class SessionToolServers;
class SessionTools;
struct BtwResult;

// A streamed run: its events, and the task that ends after the run.
struct StreamHandle {
  rt::Receiver<protocol::AgentEvent> events;  // ends when the run is over
  rt::JoinHandle<void> done;
};

// What the wiring hands to a session: the parts fixed for its life, as the
// session's members of the same names describe them, and the starting
// state of the parts that change.
struct SessionParts {
  std::string session_id;
  std::filesystem::path workspace;
  agent::AgentConfig config;
  tools::ToolContext tool_context;
  std::shared_ptr<tools::ToolExecutor> tool_executor;
  std::shared_ptr<subagents::AgentRegistry> agent_registry;  // null: the built-ins only
  std::shared_ptr<session_lane_queue::SessionLaneQueue> lane_queue;
  std::shared_ptr<memory::AgentMemory> memory;
  std::shared_ptr<store::SessionStore> session_store;
  bool auto_save = false;
  std::shared_ptr<hooks::HookEngine> hook_engine;
  std::shared_ptr<hooks::HookExecutor> hook_executor;
  std::optional<std::string> init_warning;
  std::shared_ptr<const CodeConfig> code_config;
  std::shared_ptr<ProviderTransports> transports;  // the agent's; null: /model's clients get their own
  SessionModel::Current model;
  std::shared_ptr<scheduler::CronScheduler> cron_scheduler;
  std::optional<rt::Receiver<scheduler::ScheduledFire>> fired_prompts;
  commands::CommandRegistry commands;
  std::shared_ptr<mcp::McpManager> mcp_manager;                   // null: an empty one of the session's own
  std::shared_ptr<const ids::Clock> clock = ids::system_clock();  // the running tool calls' times
  std::shared_ptr<subagents::TaskExecutor> task_executor;         // behind the delegation tools; may be null
};

class AgentSession : public team::AgentExecutor, public std::enable_shared_from_this<AgentSession> {
 public:
  explicit AgentSession(SessionParts parts);
  AgentSession(const AgentSession&) = delete;
  AgentSession& operator=(const AgentSession&) = delete;
  // Kills what its tools still run: a queued call's shell may outlive its run.
  ~AgentSession();

  // Fixed once wired. The collaborators behind these pointers keep their own
  // state (tools may join the executor's registry at any time, behind its
  // own lock); everything else here stays as built.
  const std::string session_id;
  const std::filesystem::path workspace;  // canonical, or as given when it does not resolve
  const agent::AgentConfig config;        // the run settings, copied into each run
  const tools::ToolContext tool_context;  // copied into each run
  const std::shared_ptr<tools::ToolExecutor> tool_executor;  // every tool call of the session
  // The agent definitions the delegation tools look up; more join through
  // register_agent_dir. Never null.
  const std::shared_ptr<subagents::AgentRegistry> agent_registry;
  const std::shared_ptr<memory::AgentMemory> memory;         // the same object as config.memory
  const std::shared_ptr<store::SessionStore> session_store;  // where save writes
  const bool auto_save;
  const std::optional<std::string> init_warning;        // why memory or supervision could not be set up
  const std::shared_ptr<const CodeConfig> code_config;  // the agent's: model lookup and prices, never null
  // The agent's transports, one per provider: a client /model makes shares
  // the agent's connection pool for its provider. Null: one of its own.
  const std::shared_ptr<ProviderTransports> transports;
  // The runner of the session's delegated tasks (null: none wired).
  const std::shared_ptr<subagents::TaskExecutor> task_executor;

  // The parts, each changed only through its own methods and behind its own
  // lock (session_state.hpp, session_history.hpp) or its collaborators'
  // (session_queue.hpp, session_hooks.hpp, session_tool_servers.hpp,
  // session_tools.hpp).
  SessionHistory& history() { return history_; }  // replaced by a send on it, /clear, /compact, resume
  const SessionHistory& history() const { return history_; }
  SessionModel& model() { return model_; }  // /model replaces it
  const SessionModel& model() const { return model_; }
  SessionRuns& runs() { return runs_; }  // every send and stream, side questions' usage
  const SessionRuns& runs() const { return runs_; }
  SessionSchedule& schedule() { return schedule_; }      // the first prompt starts it; send drains it
  SessionCommands& commands() { return commands_; }      // the host adds commands
  const SessionQueue& queue() const { return *queue_; }  // the lane queue, host commands
  SessionHooks& hooks() { return *hooks_; }              // the session's own hooks, the host's executor
  const SessionHooks& hooks() const { return *hooks_; }
  const SessionToolServers& tool_servers() const { return *tool_servers_; }  // live tool servers
  const SessionTools& tools() const { return *tools_; }                      // direct tool calls

  // The init warning, with why supervision ended since the session opened
  // (its supervisor's link was lost): the session then runs on its own hooks.
  std::optional<std::string> current_warning() const;

  std::shared_ptr<llm::LlmClient> llm_client() const { return model_.client(); }
  std::string model_name() const { return model_.name(); }

  // Runs one prompt. Without `history` the run continues the session's
  // history and, on success, its messages replace it (and the session saves
  // itself when auto_save is on); with `history` the session is left as it
  // was. A failed or cancelled run changes nothing. A slash command is
  // answered without a run (its action carried out: /clear, /compact,
  // /model, /btw; command_answer.hpp), its answer redacted by the session's
  // security provider. After a successful run the prompts the scheduler
  // fired meanwhile run as further sends, one after the other. With
  // ResultHistory::none the result's messages are left empty, for a caller
  // that shows only the rest of the result. Sends on the session's history
  // take turns: a second one waits (cancellable by cancel()) until the first
  // has written its exchange back, then runs on it; streams never wait.
  using ResultHistory = api::ResultHistory;
  rt::Task<Result<agent::AgentResult>> send(std::string prompt,
                                            std::optional<std::vector<llm::Message>> history = std::nullopt,
                                            ResultHistory result_history = ResultHistory::whole);
  // send with one user message of the attachments' images before the
  // prompt, run on the messages as they are: no session id in the run.
  rt::Task<Result<agent::AgentResult>> send_with_attachments(
      std::string prompt, std::vector<llm::Attachment> attachments,
      std::optional<std::vector<llm::Message>> history = std::nullopt);
  // Runs one prompt in a task of its own and gives its events as they come.
  // Never fails: a failed run reports through its events. A cancelled run
  // ends after the events emitted so far, without agent_end or error. The
  // session's history is left as it was. The session must be held by a
  // shared_ptr (it always is: wire_session makes it so). A slash command
  // is answered as send answers it, as events: its text as text_delta then
  // agent_end (a failed action one error event); /btw gives btw_answer then
  // agent_end, or "btw failed: {}". What a command does without waiting
  // (/clear, /model) is done before this returns.
  StreamHandle stream(std::string prompt, std::optional<std::vector<llm::Message>> history = std::nullopt);
  // stream with the attachments, as send_with_attachments runs them.
  StreamHandle stream_with_attachments(std::string prompt, std::vector<llm::Attachment> attachments,
                                       std::optional<std::vector<llm::Message>> history = std::nullopt);
  // A team member's turn: send on the session's history, giving the reply
  // text or the send's error unchanged. The text is always a prompt: a
  // leading "/" names no command here.
  rt::Task<Result<std::string>> execute(std::string prompt) override;
  // Cancels every run in flight on the session (send, stream and their
  // attachment variants) and the background tasks its delegation started;
  // true when there was one. Blocking, for a host thread: returns once the
  // process groups of the calls it ended are gone (bounded).
  bool cancel();
  // The host has let go of the session: cancels every run in flight and
  // kills the process group of every process its tools still run, queued
  // calls' included. A later run runs as usual.
  void close();
  // A side question: one model call without tools on a copy of the history
  // and what the session is doing now (running tools, waiting
  // confirmations). Writes nothing back: no history, no record, no event.
  rt::Task<Result<BtwResult>> btw(std::string question) const;
  // btw with a block of the host's own context (left out when blank).
  rt::Task<Result<BtwResult>> btw_with_context(std::string question,
                                               std::optional<std::string> host_context) const;
  // Writes the session's record to its store with the session's token
  // totals, cost records and permission policy, keeping the creation time
  // and tracked tasks of a record already stored; a stored record that
  // cannot be read is set aside first, not replaced. Without a store nothing
  // is written and the call still succeeds (callers save unconditionally),
  // with a warning.
  rt::Task<Result<void>> save() const;
  // The run engine of one run: the run settings with the session's hook
  // executor, its current model client and the tools its registry holds now.
  agent::AgentLoop build_agent_loop() const;
  // The engine every send and stream runs on: build_agent_loop's, kept and
  // shared while the model client and the registry's definitions stay the
  // same (everything else it takes is fixed once the session is built).
  std::shared_ptr<const agent::AgentLoop> agent_loop() const;

  // Loads the agent files of `dir` into the session's agent registry (each
  // replacing a definition of its name, built-ins too; logged) and gives how
  // many were loaded; unreadable directories and files count nothing
  // (agent_operations.cpp). Blocking file reads.
  std::size_t register_agent_dir(const std::filesystem::path& dir);

  // What a command sees of the session now.
  commands::CommandContext build_command_context() const;
  // Replaces the model client with one for "provider/model" from the
  // agent's configuration, over the agent's transport for its provider;
  // fails with the lookup's text when unknown.
  Result<void> switch_model(const std::string& model);

 private:
  // send without the slash-command short-cut.
  rt::Task<Result<agent::AgentResult>> send_prompt(std::string prompt,
                                                   std::optional<std::vector<llm::Message>> history,
                                                   ResultHistory result_history);
  // Reports the loss of the host's executor once, through `loop` (which runs
  // on the session's own hooks).
  void tell_supervision_lost(const agent::AgentLoop& loop) const;

  SessionHistory history_;
  SessionModel model_;
  SessionRuns runs_;
  SessionSchedule schedule_;
  SessionCommands commands_;
  const std::unique_ptr<const SessionQueue> queue_;
  const std::unique_ptr<SessionHooks> hooks_;
  const std::unique_ptr<const SessionToolServers> tool_servers_;
  const std::unique_ptr<const SessionTools> tools_;  // borrows tool_context and model_

  // The engine agent_loop() keeps; the lock is held only to look or replace.
  struct LoopCache {
    std::mutex mu;
    std::shared_ptr<const agent::AgentLoop> loop;
  };
  mutable LoopCache loop_cache_;
  // The loss of the host's executor was reported (tell_supervision_lost).
  mutable std::atomic<bool> supervision_lost_told_ = false;
};

}  // namespace qavo::api
