#pragma once
// The state of one run and the phases that work on it. Internal to the
// loop: each phase is a function in its own file, called in the order of
// AgentLoop::run_turns. The state lives in the run's own frame and
// every phase is awaited directly, so phases take it by reference.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "agent/call_checks.hpp"
#include "agent/loop.hpp"
#include "llm/message_list.hpp"
#include "llm/types.hpp"
#include "platform/base/error.hpp"
#include "platform/ids/clock.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/task.hpp"
#include "protocol/agent_event.hpp"

namespace qavo::agent::detail {

struct CallScope;

// Stops the queue event relay when the run ends, however it ends.
struct RelayHandle {
  RelayHandle() = default;
  RelayHandle(RelayHandle&&) = default;
  RelayHandle& operator=(RelayHandle&&) = default;
  ~RelayHandle() { task.abort(); }
  // Has the relay hand on what was broadcast so far, then end; awaited
  // before the run's end or error, which must come after them.
  rt::Task<void> finish() const;
  rt::JoinHandle<void> task;
  std::optional<rt::CancellationToken> drain;  // with the task: asks it to finish
};

struct RunState {
  RunState(const AgentLoop& loop, RunRequest& request);

  const AgentLoop& loop;
  const AgentConfig& config;
  // The working history: the front the run was given, shared with its
  // caller and never changed, then the run's own messages. What rewrites
  // earlier messages takes a private copy first (History::edit).
  llm::History history;
  // How many leading messages of `history` are still those the run started
  // from: all of them until a compaction rewrites the history, none after.
  std::size_t kept_messages = 0;
  llm::TokenUsage usage;  // accumulated; cache counts stay absent
  std::uint64_t tool_calls_count = 0;
  std::uint64_t turn = 0;  // 1 in the first turn
  std::uint32_t continuation_count = 0;
  std::uint32_t parse_error_count = 0;             // consecutive calls with malformed arguments
  std::optional<std::string> last_tool_signature;  // of the last call that reached the repeat check
  // The tool name and the whole arguments of that call (a long arguments
  // text by its digest): what a repeat is, where the signature keeps only
  // the first 180 bytes.
  std::optional<std::string> last_tool_call_digest;
  std::uint32_t duplicate_tool_call_count = 0;  // calls in a row with that digest
  std::deque<std::string> recent_tools;         // "{signature} => ok|error", the newest 8
  std::string effective_prompt;                 // the prompt after the pre-prompt hook
  // The one system prompt of every turn, set by the intake; held as the
  // clients take it, so that no call copies it.
  std::optional<std::string> system_prompt;
  std::optional<std::string> session_id;
  std::optional<EventSender> events;
  rt::CancellationToken cancel;
  RelayHandle relay;

  // The session id, or the empty text.
  std::string session_text() const { return session_id.value_or(std::string()); }
  // Sends when the run has an event channel; a send to a closed channel is
  // dropped and the run goes on (false when the event went nowhere). The
  // event is moved from before the task starts.
  rt::Task<bool> emit(AgentEvent&& event) const;
  // Sends `error` with the message and gives the error the run fails with.
  rt::Task<Error> fail(std::string message) const;
  // Fires an awaited hook event at the run's executor, raced against the
  // run's cancellation: nullopt once the run is cancelled, however long the
  // hook would still have taken. The event is tagged with the run's parent
  // session (AgentConfig::parent_session_id).
  rt::Task<std::optional<hooks::HookResult>> fire_awaited(hooks::HookEvent event) const;
  // What the checks of the run's calls consult (call_checks.hpp), made at
  // the first call that needs it.
  const CallScope& call_scope();
  std::shared_ptr<const CallScope> scope;
};

// The error of a run whose token was cancelled while it waited.
Error cancelled_error();

// One call on its way through the sequential pipeline; lives in the tool
// phase's frame for the call's whole course.
struct PipelineCall {
  const llm::ToolCall& call;       // as the model asked for it
  json::Value args;                // what the call runs with: the model's, or a pre-tool-use replacement
  std::string signature;           // set by the repeated-call check
  ids::MonoTime started;           // when the pipeline took the call up
  tools::CallAdmission admission;  // set by the permission step when it lets the call through
};

// One turn's reply, as the frame hands it on.
struct TurnReply {
  llm::LlmResponse response;
  std::vector<llm::ToolCall> tool_calls;
};

// Prompt intake: agent_start, relay, pre-prompt hook, screening, memory
// recall, context providers, the system prompt, the user message. Fails only
// when a pre-prompt hook blocks the prompt.
// The usage as hook records carry it: the low 32 bits of each count, signed.
hooks::TokenUsageInfo hook_usage(const llm::TokenUsage& usage);

rt::Task<Expected<void>> take_in_prompt(RunState& st, std::string user_message, std::string prompt);
// The queue event relay, started right after agent_start when it applies.
void start_queue_relay(RunState& st);
// The memory section appended to the slot text ("" without memories).
std::string memory_section(const std::vector<std::string>& contents);
// The run's system prompt from the memory- and context-augmented prompts.
std::string merge_system_prompt(const std::string& slot_text, const std::string& memory_augmented,
                                const std::string& context_augmented);

// The definitions in name order, the order of every offer: the list itself
// when it is in that order (shared, not copied), else a sorted copy (a
// stable sort, so equal names keep theirs). Never null.
std::shared_ptr<const std::vector<llm::ToolDefinition>> in_name_order(const ToolList& tools);
// The tools of `tools` (the offer of the moment) that the index offers the
// model for one attempt, in name order.
std::vector<llm::ToolDefinition> offered_tools(const std::vector<llm::ToolDefinition>& tools,
                                               const ToolIndex& index, llm::MessageList history);
// One model-call attempt: streamed when the run has an event channel.
rt::Task<Expected<llm::LlmResponse>> call_llm(RunState& st);
// One turn: count, limit, hooks, attempts and retries, reply accepted.
rt::Task<Expected<TurnReply>> run_turn_frame(RunState& st);

// Whether a reply with this usage filled the context window up to the
// automatic compaction's threshold: asked after every reply, so no coroutine.
bool compaction_due(const RunState& st, const llm::TokenUsage& usage);
// The automatic compaction once due: old tool outputs pruned, the middle of
// the conversation summarised, context_compacted sent.
rt::Task<void> compact_history(RunState& st, const llm::TokenUsage& usage);
// Appends the continuation message and says true when the reply (one
// without tool calls) is to be continued; a refusal never is.
bool continue_unfinished(RunState& st, const llm::LlmResponse& reply);

// Runs the reply's calls and appends one tool result per call.
rt::Task<Expected<void>> run_tool_phase(RunState& st, std::vector<llm::ToolCall> calls);
// The loop's own check of a reply's call (malformed arguments), then the
// checks of every route (call_checks.hpp). Fails the run on too many
// malformed or repeated calls and on its cancellation.
rt::Task<Expected<CallVerdict>> gate_call(RunState& st, PipelineCall& pc);
// The dispatch of an admitted call under the run's token, its output
// relayed; a call cut short by the run's cancellation ends the run.
rt::Task<Expected<tools::ToolResult>> run_admitted(RunState& st, const PipelineCall& pc);
// The outcome of an admitted call: telemetry, redaction, recent outcomes,
// post-tool-use hook, memory record, tool_end, the tool-result message.
rt::Task<void> finish_call(RunState& st, const PipelineCall& pc, tools::ToolResult result);
// Whether the calls form a concurrent write batch in this run: independent
// writes to distinct files (resolved on the blocking pool), no confirmation
// component, and each call admitted by the run's checks asking no one
// (admits_unasked). The caller keeps `st` and `calls` alive until the task
// completes.
rt::Task<bool> forms_write_batch(RunState& st, const std::vector<llm::ToolCall>& calls);
// Runs the calls concurrently, then answers them in call order.
rt::Task<void> run_write_batch(RunState& st, const std::vector<llm::ToolCall>& calls);

}  // namespace qavo::agent::detail
