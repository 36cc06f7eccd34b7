#pragma once
// AgentOrchestrator: the host-facing owner of orchestrated subagents. Each
// spawn gets an id ("subagent-1", "subagent-2", ...), a control channel, a
// shared state and activity, and a runner task (subagent_runner.hpp) that
// opens a child session of the orchestrator's Agent, or plays the
// placeholder run when there is none. Every subagent's events go through one
// broadcast; SubAgentEventStream is one subagent's view of it. Handles stay
// in the table for the orchestrator's life; a runner runs to its end even
// when neither the orchestrator nor any handle is held.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/agent.hpp"
#include "api/session_options.hpp"
#include "error.hpp"
#include "orchestrator/records.hpp"
#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/rwlock.hpp"
#include "platform/runtime/task.hpp"
#include "session_lane_queue/queue_records.hpp"
#include "team/team_runner.hpp"

namespace qavo::orchestrator {

using EventSender = rt::BroadcastSender<OrchestratorEvent>;
using SharedState = std::shared_ptr<rt::RwLock<SubAgentState>>;
using SharedActivity = std::shared_ptr<rt::RwLock<SubAgentActivity>>;
// Set by the runner once it has sent its last event.
using FinishedFlag = std::shared_ptr<std::atomic<bool>>;
// The control signals sent and not yet applied: raised before a send, lowered
// by the runner once it has acted on the signal (or by the sender when the
// send fails).
using UnappliedSignals = std::shared_ptr<std::atomic<std::size_t>>;
// The subagent's completed event, kept by the runner before it sends it, so
// that a stream that fell behind the broadcast past it still ends with it.
struct FinalEvent {
  std::mutex mu;
  std::optional<OrchestratorEvent> event;
};
using FinalSlot = std::shared_ptr<FinalEvent>;
// Subagent id -> its live child session.
using SessionTable =
    std::shared_ptr<rt::RwLock<std::unordered_map<std::string, std::shared_ptr<api::AgentSession>>>>;

// One subagent's events, filtered out of the orchestrator's broadcast.
class SubAgentEventStream {
 public:
  SubAgentEventStream(std::string subagent_id, rt::BroadcastReceiver<OrchestratorEvent> receiver,
                      FinalSlot final_event = nullptr);

  // The next event of this subagent; nullopt after its completed event, or
  // once every sender is gone. A stream that fell behind the broadcast goes
  // on with the oldest event still held, and still ends with the completed
  // event when that one was lost to it.
  rt::Task<std::optional<OrchestratorEvent>> recv() const;
  // recv for at most `limit` (nullopt without an event by then); an event
  // already waiting is taken even with a limit of 0.
  rt::Task<std::optional<OrchestratorEvent>> recv_for(std::chrono::milliseconds limit) const;

  const std::string& subagent_id() const { return id_; }

 private:
  struct Shared {
    rt::BroadcastReceiver<OrchestratorEvent> receiver;
    FinalSlot final_event;
    std::atomic<bool> done{false};  // the completed event has been handed out
  };
  // The next event of this subagent already waiting; nullopt when nothing
  // is (or the stream has ended: see `ended`).
  std::optional<OrchestratorEvent> take_ready(bool& ended) const;
  std::optional<OrchestratorEvent> hand_out(OrchestratorEvent event) const;
  std::optional<OrchestratorEvent> kept_final() const;

  std::string id_;
  std::shared_ptr<Shared> shared_;
};

class SubAgentHandle {
 public:
  SubAgentHandle(std::string id, SubAgentConfig config, rt::Sender<ControlSignal> control_tx,
                 EventSender event_tx, SharedState state, SharedActivity activity,
                 FinishedFlag finished = nullptr, FinalSlot final_event = nullptr,
                 UnappliedSignals unapplied = nullptr);

  const std::string id;
  const SubAgentConfig config;
  const std::uint64_t created_at;  // ms since the epoch

  // Without waiting: Initializing while the runner is writing the state.
  SubAgentState state() const;
  rt::Task<SubAgentState> state_async() const;
  rt::Task<SubAgentActivity> activity() const;
  // Waits for room on the control channel; "Failed to send control signal:
  // channel closed" once the runner has ended.
  rt::Task<Result<void>> send_control(ControlSignal signal) const;
  rt::Task<Result<void>> pause() const;
  rt::Task<Result<void>> resume() const;
  rt::Task<Result<void>> cancel() const;
  // Polls the state every 100 ms: the output once Completed, "SubAgent was
  // cancelled", or "SubAgent error: {}". No time limit.
  rt::Task<Result<std::string>> wait() const;
  SubAgentEventStream events() const;
  // The runner has ended: every event of the subagent has been sent.
  bool finished() const { return finished_ && finished_->load(std::memory_order_acquire); }
  // A control signal has been accepted that the runner has not acted on yet:
  // a paused subagent with one is not left waiting, its resume or cancel is
  // on its way.
  bool signal_pending() const { return unapplied_ && unapplied_->load(std::memory_order_acquire) > 0; }

 private:
  rt::Sender<ControlSignal> control_tx_;
  EventSender event_tx_;
  SharedState state_;
  SharedActivity activity_;
  FinishedFlag finished_;
  FinalSlot final_;
  UnappliedSignals unapplied_;
};

class AgentOrchestrator {
 public:
  // No Agent: every subagent plays the placeholder run.
  explicit AgentOrchestrator(OrchestratorConfig config = {});
  // Backed by `agent`: subagents open child sessions of it. `inherited` holds
  // what every child keeps of the session that made the orchestrator (its
  // permission checker, confirmation component, host hooks or supervisor,
  // security provider and sandbox); a child never has more rights than those.
  AgentOrchestrator(std::shared_ptr<const api::Agent> agent, OrchestratorConfig config = {},
                    api::SessionOptions inherited = {});
  ~AgentOrchestrator();
  AgentOrchestrator(const AgentOrchestrator&) = delete;
  AgentOrchestrator& operator=(const AgentOrchestrator&) = delete;

  static std::unique_ptr<AgentOrchestrator> new_memory();
  static std::unique_ptr<AgentOrchestrator> from_agent(std::shared_ptr<const api::Agent> agent);

  const OrchestratorConfig& config() const { return config_; }
  const std::shared_ptr<const api::Agent>& agent() const { return agent_; }

  // "Maximum concurrent subagents ({}) reached" when that many are active.
  rt::Task<Result<SubAgentHandle>> spawn_subagent(SubAgentConfig config);
  // spawn_subagent with the slot's configuration; the role plays no part.
  rt::Task<Result<SubAgentHandle>> spawn(AgentSlot slot);
  // A lead/worker/reviewer team of the slots (team_run.cpp): one registry
  // of the built-in definitions and every slot's agent_dirs; member
  // "{role}-{i}" (a slot without a role is a worker) is a session of the
  // Agent on `workspace` shaped by the slot's agent_type; then the runner's
  // run_until_done(goal). The slots' other fields play no part. Without an
  // Agent: "run_team requires a real Agent (use from_agent())".
  rt::Task<Result<team::TeamRunResult>> run_team(std::string goal, std::string workspace,
                                                 std::vector<AgentSlot> slots) const;
  // "SubAgent '{}' not found", or the handle's send_control failure.
  rt::Task<Result<void>> send_control(std::string id, ControlSignal signal);
  rt::Task<Result<void>> pause_subagent(std::string id);
  rt::Task<Result<void>> resume_subagent(std::string id);
  rt::Task<Result<void>> cancel_subagent(std::string id);

  rt::Task<std::size_t> active_count() const;
  // Every subagent's state, read without waiting.
  rt::Task<std::map<std::string, SubAgentState>> get_all_states() const;
  rt::Task<std::vector<SubAgentInfo>> list_subagents() const;
  rt::Task<std::optional<SubAgentInfo>> get_subagent_info(std::string id) const;
  // The activities of the active subagents.
  rt::Task<std::map<std::string, SubAgentActivity>> get_active_activities() const;
  // Polls every 100 ms until no subagent is initializing or running; holds
  // no lock between rounds. A paused subagent is not waited for: it would
  // wait forever for a resume that only the waiting caller could send; one
  // whose resume or cancel has been sent and not yet applied is. The ids of
  // those left paused are returned (empty when every one finished).
  rt::Task<std::vector<std::string>> wait_all() const;

  rt::Task<std::vector<session_lane_queue::ExternalTask>> pending_external_tasks_for(
      std::string subagent_id) const;
  rt::Task<bool> complete_external_task(std::string subagent_id, std::string task_id,
                                        session_lane_queue::ExternalTaskResult result) const;

  // Whether the subagent's child session is open in the live-session table.
  rt::Task<bool> has_live_session(std::string id) const;

  // A subscription to every subagent's events, from now on.
  rt::BroadcastReceiver<OrchestratorEvent> subscribe() const { return event_tx_.subscribe(); }

 private:
  using HandleTable = rt::RwLock<std::unordered_map<std::string, SubAgentHandle>>;

  std::size_t count_active(const std::unordered_map<std::string, SubAgentHandle>& table) const;
  SubAgentInfo info_of(const std::string& id, const SubAgentHandle& h, SubAgentState state,
                       SubAgentActivity activity) const;

  OrchestratorConfig config_;
  EventSender event_tx_;
  std::shared_ptr<HandleTable> subagents_;
  SessionTable sessions_;
  std::shared_ptr<rt::RwLock<std::uint64_t>> next_id_;
  std::shared_ptr<const api::Agent> agent_;
  api::SessionOptions inherited_;
};

}  // namespace qavo::orchestrator
