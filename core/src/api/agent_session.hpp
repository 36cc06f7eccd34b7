#pragma once
// AgentSession: one conversation on one workspace, built by the session
// wiring (session_wiring.hpp) from a SessionParts and held by shared
// reference. What the wiring fixes is const: the id, the workspace, the run
// settings, the tool context and the collaborators. What changes lives in a
// few owned parts, each behind its own lock and changed only through its
// methods: the history, the model in use, the runs in flight (tokens,
// running tool calls, usage), the schedule of recurring prompts and the
// slash commands. A prompt that begins with "/" is answered by the
// session's slash commands; the scheduler's fired prompts run after a
// successful send. Its agent definitions serve its delegation tools.
//
// The operations that wait are coroutines on `this`: the caller keeps the
// session alive until the returned task has completed.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/config.hpp"
#include "agent/loop.hpp"
#include "agent/result.hpp"
#include "api/provider_transports.hpp"
#include "api/session_state.hpp"
#include "api/side_question.hpp"
#include "commands/command_registry.hpp"
#include "config/code_config.hpp"
#include "error.hpp"
#include "hooks/hook_engine.hpp"
#include "hooks/hook_executor.hpp"
#include "llm/client.hpp"
#include "llm/message_list.hpp"
#include "llm/types.hpp"
#include "lock.hpp"
#include "mcp/manager.hpp"
#include "memory/agent_memory.hpp"
#include "platform/ids/clock.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/task.hpp"
#include "protocol/agent_event.hpp"
#include "scheduler/cron_scheduler.hpp"
#include "session_lane_queue/session_lane_queue.hpp"
#include "store/session_store.hpp"
#include "subagents/agent_registry.hpp"
#include "team/agent_executor.hpp"
#include "tools/executor.hpp"
#include "tools/tool_context.hpp"

namespace qavo::subagents {
class TaskExecutor;
}

namespace qavo::api {

// The outcome of a direct tool call: a tool that failed normally is a
// result with exit code 1, not an error.
struct ToolCallResult {
  std::string name;
  std::string output;
  std::int32_t exit_code = 0;
};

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
  // state: tools may join the executor's registry and hooks the engine at
  // any time, and the host's executor may lose its supervisor (each behind
  // its own lock); everything else here stays as built.
  const std::string session_id;
  const std::filesystem::path workspace;  // canonical, or as given when it does not resolve
  const agent::AgentConfig config;        // the run settings, copied into each run
  const tools::ToolContext tool_context;  // copied into each run
  const std::shared_ptr<tools::ToolExecutor> tool_executor;  // every tool call of the session
  // The agent definitions the delegation tools look up; more join through
  // register_agent_dir. Never null.
  const std::shared_ptr<subagents::AgentRegistry> agent_registry;
  const std::shared_ptr<session_lane_queue::SessionLaneQueue> lane_queue;  // absent without a queue
  const std::shared_ptr<memory::AgentMemory> memory;                       // the same object as config.memory
  const std::shared_ptr<store::SessionStore> session_store;                // where save writes
  const bool auto_save;
  const std::shared_ptr<hooks::HookEngine> hook_engine;  // the session's own hooks, never null
  const std::shared_ptr<hooks::HookExecutor>
      hook_executor;                                    // the host's executor, fired instead of the session's
  const std::optional<std::string> init_warning;        // why memory or supervision could not be set up
  const std::shared_ptr<const CodeConfig> code_config;  // the agent's: model lookup and prices, never null
  // The agent's transports, one per provider: a client /model makes shares
  // the agent's connection pool for its provider. Null: one of its own.
  const std::shared_ptr<ProviderTransports> transports;
  // The session's tool servers: the agent's shared manager when the agent
  // has configured servers (connecting or removing one there affects every
  // session of the agent), else the session's own. Never null.
  const std::shared_ptr<mcp::McpManager> mcp_manager;
  // The runner of the session's delegated tasks (null: none wired).
  const std::shared_ptr<subagents::TaskExecutor> task_executor;

  // The parts that change, each changed only through its own methods and
  // behind its own lock (session_state.hpp).
  SessionModel& model() { return model_; }  // /model replaces it
  const SessionModel& model() const { return model_; }
  SessionRuns& runs() { return runs_; }  // every send and stream, side questions' usage
  const SessionRuns& runs() const { return runs_; }
  SessionSchedule& schedule() { return schedule_; }  // the first prompt starts it; send drains it
  SessionCommands& commands() { return commands_; }  // the host adds commands

  // The init warning, with why supervision ended since the session opened
  // (its supervisor's link was lost): the session then runs on its own hooks.
  std::optional<std::string> current_warning() const;
  // Reports the loss of the host's executor once, through `loop` (which runs
  // on the session's own hooks).
  void tell_supervision_lost(const agent::AgentLoop& loop) const;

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
  // that shows only the rest of the result.
  enum class ResultHistory { whole, none };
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
  // true when there was one.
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
  // Live tool servers (mcp_operations.cpp). add_mcp_server registers the
  // configuration in the session's manager (replacing one of its name),
  // connects it and offers its tools in this session as
  // "mcp__<server>__<tool>", kept as the server's list changes; the result
  // is their number. A refused name, or a failed connect, is a Tool error
  // naming the server; a failed connect keeps its configuration and error
  // for the status.
  rt::Task<Result<std::size_t>> add_mcp_server(mcp::McpServerConfig config);
  // Withdraws this session's "mcp__<name>__" tools, then disconnects the
  // server in the manager, which withdraws them from every other session;
  // its configuration stays listed. An unknown name succeeds.
  rt::Task<Result<void>> remove_mcp_server(std::string name);
  // Every configuration the manager knows, connected or not.
  rt::Task<std::map<std::string, mcp::McpServerStatus>> mcp_status() const;
  // The names of every tool registered now, in the registry's order.
  std::vector<std::string> tool_names() const;

  // Direct tool calls, outside any run: no hooks, permission step, queue or
  // redaction; only the executor's guard and the tools' own confinement.
  // `tool` runs with the registry's default context and gives the tool's
  // result whatever its exit code; an executor failure is an Internal error.
  rt::Task<Result<ToolCallResult>> tool(std::string name, json::Value args) const;
  // The convenience calls give the output of a call that did its work and
  // an error (Tool kind, the tool's text) for one that did not: a missing
  // file, a path outside the workspace. `bash` runs with the session's tool
  // context; a command that ran and exited non-zero is not a failure, its
  // output is returned. `glob` gives the matching paths only.
  rt::Task<Result<std::string>> read_file(std::string path) const;
  rt::Task<Result<std::string>> bash(std::string command) const;
  rt::Task<Result<std::vector<std::string>>> glob(std::string pattern) const;
  rt::Task<Result<std::string>> grep(std::string pattern) const;

  // The session's lane queue (queue_operations.cpp). The submissions fail
  // with "No queue configured on this session" without a queue, dropping
  // the commands unrun; every other operation then answers as an empty
  // queue would. A submitted command's failures arrive on its receiver.
  rt::Task<Result<session_lane_queue::CommandReceiver>> submit(
      protocol::SessionLane lane, std::unique_ptr<session_lane_queue::SessionCommand> command) const;
  rt::Task<Result<std::vector<session_lane_queue::CommandReceiver>>> submit_batch(
      protocol::SessionLane lane,
      std::vector<std::unique_ptr<session_lane_queue::SessionCommand>> commands) const;
  rt::Task<session_lane_queue::SessionQueueStats> queue_stats() const;
  rt::Task<std::optional<lane::MetricsSnapshot>> queue_metrics() const;
  rt::Task<std::vector<lane::DeadLetter>> dead_letters() const;
  rt::Task<void> set_lane_handler(protocol::SessionLane lane,
                                  session_lane_queue::LaneHandlerConfig handler) const;
  rt::Task<bool> complete_external_task(std::string task_id,
                                        session_lane_queue::ExternalTaskResult result) const;
  rt::Task<std::vector<session_lane_queue::ExternalTask>> pending_external_tasks() const;

  // The run engine of one run: the run settings with the session's hook
  // executor, its current model client and the tools its registry holds now.
  agent::AgentLoop build_agent_loop() const;
  // The engine every send and stream runs on: build_agent_loop's, kept and
  // shared while the model client and the registry's definitions stay the
  // same (everything else it takes is fixed once the session is built).
  std::shared_ptr<const agent::AgentLoop> agent_loop() const;

  // Hooks on the session's own engine (hook_operations.cpp). They are kept
  // and counted on a supervised session too, but its runs never fire them.
  std::size_t hook_count() const;
  // Replaces a hook of the same id.
  void register_hook(hooks::Hook hook);
  // The removed hook, or nullopt; a handler bound to the id stays bound.
  std::optional<hooks::Hook> unregister_hook(const std::string& id);
  void register_hook_handler(const std::string& id, std::shared_ptr<hooks::HookHandler> handler);
  void unregister_hook_handler(const std::string& id);

  // Loads the agent files of `dir` into the session's agent registry (each
  // replacing a definition of its name, built-ins too; logged) and gives how
  // many were loaded; unreadable directories and files count nothing
  // (agent_operations.cpp). Blocking file reads.
  std::size_t register_agent_dir(const std::filesystem::path& dir);

  // Adds a host command, replacing one of its name (a built-in one too).
  void register_command(std::shared_ptr<commands::SlashCommand> command);
  // What a command sees of the session now.
  commands::CommandContext build_command_context() const;
  // Starts the scheduler's ticker the first time only.
  void ensure_cron_started();
  // Replaces the model client with one for "provider/model" from the
  // agent's configuration, over the agent's transport for its provider;
  // fails with the lookup's text when unknown.
  Result<void> switch_model(const std::string& model);

  // The history: replaced by a successful send on it, /clear, /compact and
  // resume; runs share it and never change it, so the lock is never held
  // across a wait.
  std::vector<llm::Message> history_snapshot() const { return **history_.read(); }
  std::size_t history_size() const { return (*history_.read())->size(); }
  void replace_history(std::vector<llm::Message> messages) {
    auto held = history_.write();
    *held = std::make_shared<std::vector<llm::Message>>(std::move(messages));
    ++history_generation_;
  }
  // The history as it is now, shared, and its generation, which every
  // change advances.
  llm::History::Front shared_history(std::uint64_t& generation) const;
  // What a run starts from: the caller's own messages when given, else the
  // shared history with its generation.
  llm::History run_start(std::optional<std::vector<llm::Message>> given, std::uint64_t& generation) const {
    return given ? llm::History(std::move(*given)) : llm::History(shared_history(generation), {});
  }
  // What a run that started from the shared history of `generation` ends
  // with: while the history is still that one and the run kept it at its
  // front (see AgentResult::kept_messages), the run's messages after it are
  // appended; otherwise the run's whole history replaces it. `result`'s
  // messages are then the whole new history (with ResultHistory::none,
  // nothing), and its front is let go.
  void continue_history(agent::AgentResult& result, std::uint64_t generation, ResultHistory result_history);

 private:
  // send without the slash-command short-cut.
  rt::Task<Result<agent::AgentResult>> send_prompt(std::string prompt,
                                                   std::optional<std::vector<llm::Message>> history,
                                                   ResultHistory result_history);

  // Shared with the runs that started from it, which see it as immutable:
  // changed in place only while nobody else holds it.
  RwLock<std::shared_ptr<std::vector<llm::Message>>> history_{std::make_shared<std::vector<llm::Message>>()};
  std::uint64_t history_generation_ = 0;  // guarded by history_'s lock
  SessionModel model_;
  SessionRuns runs_;
  SessionSchedule schedule_;
  SessionCommands commands_;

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
