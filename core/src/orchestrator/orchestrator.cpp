// The orchestrator's spawns, controls and queries, and the subagent handle.
#include "orchestrator/orchestrator.hpp"

#include <algorithm>
#include <utility>

#include "api/session_queue.hpp"
#include "orchestrator/subagent_runner.hpp"
#include "platform/base/error.hpp"
#include "platform/ids/clock.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"

namespace qavo::orchestrator {
namespace {

using namespace std::chrono_literals;

CodeError order_failure(std::string message) { return CodeError(Error(std::move(message))); }

// The pause between two looks at the states in wait and wait_all; an end is noticed up to about
// this much late.
constexpr auto kWaitPoll = 100ms;

}  // namespace

// --- SubAgentEventStream ---

SubAgentEventStream::SubAgentEventStream(std::string subagent_id,
                                         rt::BroadcastReceiver<OrchestratorEvent> receiver,
                                         FinalSlot final_event)
    : id_(std::move(subagent_id)),
      shared_(std::make_shared<Shared>(std::move(receiver), std::move(final_event))) {
  // A stream made after the subagent's end has nothing to give.
  if (shared_->final_event) {
    // The slot is shared with the run, which may be filling it at this moment.
    std::lock_guard lock(shared_->final_event->mu);
    if (shared_->final_event->event) shared_->done.store(true);
  }
}

// Every event leaves the stream through here. Kinds other than Completed pass unchanged; for
// Completed the atomic exchange lets the first caller win, even when two readers hold the sent and
// the kept copy at once. None therefore means that the stream has already given its last event.
std::optional<OrchestratorEvent> SubAgentEventStream::hand_out(OrchestratorEvent event) const {
  if (std::holds_alternative<OrchestratorEvent::Completed>(event.kind)) {
    // Only one completed event: the kept copy must not follow the sent one.
    if (shared_->done.exchange(true)) return std::nullopt;
  }
  return event;
}

// Copies the kept event under the lock and hands it out after releasing it. None means either that
// the subagent has not ended or that its completed event was already given.
std::optional<OrchestratorEvent> SubAgentEventStream::kept_final() const {
  if (!shared_->final_event) return std::nullopt;
  std::optional<OrchestratorEvent> kept;
  {
    std::lock_guard lock(shared_->final_event->mu);
    kept = shared_->final_event->event;
  }
  if (!kept) return std::nullopt;
  return hand_out(std::move(*kept));
}

// Takes an event without waiting. With none returned, `ended` tells the caller what to do: true
// means the stream is over, false means that waiting makes sense. Held events go before the kept
// final one, so that completion does not overtake what was sent earlier.
std::optional<OrchestratorEvent> SubAgentEventStream::take_ready(bool& ended) const {
  ended = shared_->done.load();
  while (!ended) {
    auto ready = shared_->receiver.try_recv();
    if (ready) {
      // The channel carries the events of all subagents. With one of another subagent and then one
      // of this one held, the first is dropped here and the second returned.
      if (ready->id != id_) continue;
      // None here can only be a second completed event, so the stream is over.
      if (auto event = hand_out(std::move(*ready))) return event;
      ended = true;
      break;
    }
    // A lagged receiver goes on with the oldest event still held.
    if (std::holds_alternative<rt::Lagged>(ready.error())) continue;
    // Nothing more of this subagent is held: the runner kept its completed
    // event before sending it, so a kept one has been sent (or lost to lag).
    if (auto final_event = kept_final()) return final_event;
    // `done` is read again because another reader may have taken the completed event since the
    // loop began. An empty but open channel leaves `ended` false.
    ended = shared_->done.load() || std::holds_alternative<rt::Closed>(ready.error());
    break;
  }
  return std::nullopt;
}

// Looks at what is held before each wait. A completed event kept just after that look is still to
// be sent, so the wait below wakes for it.
rt::Task<std::optional<OrchestratorEvent>> SubAgentEventStream::recv() const {
  for (;;) {
    bool ended = false;
    if (auto ready = take_ready(ended)) co_return ready;
    if (ended) co_return std::nullopt;
    auto event = co_await shared_->receiver.recv();
    if (event) {
      if (event->id != id_) continue;
      if (auto out = hand_out(std::move(*event))) co_return out;
      co_return std::nullopt;
    }
    if (std::holds_alternative<rt::Closed>(event.error())) {
      // With the channel closed the stream ends whatever the flag says, so it is ignored; the last
      // look can still give the kept completed event.
      bool closed_ended = false;
      co_return take_ready(closed_ended);
    }
    // Lagged: the next round takes the oldest event still held.
  }
}

// None means either that the time ran out or that the stream is over; the result does not tell the
// two apart.
rt::Task<std::optional<OrchestratorEvent>> SubAgentEventStream::recv_for(
    std::chrono::milliseconds limit) const {
  // What is already waiting is taken without a timer, so a limit of 0 still sees it.
  bool ended = false;
  if (auto ready = take_ready(ended)) co_return ready;
  if (ended || limit.count() == 0) co_return std::nullopt;
  // Two layers come back: the outer one is missing on a timeout, the inner one is what recv gave,
  // itself none at the stream's end.
  auto got = co_await rt::timeout(limit, recv());
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// --- SubAgentHandle ---

SubAgentHandle::SubAgentHandle(std::string id_, SubAgentConfig config_, rt::Sender<ControlSignal> control_tx,
                               EventSender event_tx, SharedState state, SharedActivity activity,
                               FinishedFlag finished, FinalSlot final_event, UnappliedSignals unapplied)
    : id(std::move(id_)),
      config(std::move(config_)),
      created_at(ids::unix_millis()),
      control_tx_(std::move(control_tx)),
      event_tx_(std::move(event_tx)),
      state_(std::move(state)),
      activity_(std::move(activity)),
      finished_(std::move(finished)),
      final_(std::move(final_event)),
      unapplied_(std::move(unapplied)) {}

// Never waits. While the lock cannot be had at once it answers Initializing, whatever the real
// state, so code that needs the exact state uses state_async.
SubAgentState SubAgentHandle::state() const {
  auto guard = state_->try_read();
  if (!guard) return {SubAgentState::Initializing{}};
  return **guard;
}

// The lock guard lives until the copy is made, so the caller gets a snapshot that later changes do
// not touch.
rt::Task<SubAgentState> SubAgentHandle::state_async() const { co_return *co_await state_->read(); }

rt::Task<SubAgentActivity> SubAgentHandle::activity() const { co_return *co_await activity_->read(); }

// Success means that the channel took the signal, not that the run has acted on it.
rt::Task<Result<void>> SubAgentHandle::send_control(ControlSignal signal) const {
  // Raised before the send, so that the runner never lowers it first.
  if (unapplied_) unapplied_->fetch_add(1, std::memory_order_acq_rel);
  auto sent = co_await control_tx_.send(std::move(signal));
  if (!sent) {
    // No runner will see this signal, so the count raised above is taken back here; otherwise it
    // would stay pending for good.
    if (unapplied_) unapplied_->fetch_sub(1, std::memory_order_acq_rel);
    co_return std::unexpected(order_failure("Failed to send control signal: channel closed"));
  }
  co_return Result<void>{};
}

rt::Task<Result<void>> SubAgentHandle::pause() const { return send_control({ControlSignal::Pause{}}); }
rt::Task<Result<void>> SubAgentHandle::resume() const { return send_control({ControlSignal::Resume{}}); }
rt::Task<Result<void>> SubAgentHandle::cancel() const { return send_control({ControlSignal::Cancel{}}); }

// Polls until the run completes, is cancelled or fails. Any other state, Paused included, keeps it
// waiting with no time limit.
rt::Task<Result<std::string>> SubAgentHandle::wait() const {
  for (;;) {
    auto now = co_await state_async();
    if (const auto* done = std::get_if<SubAgentState::Completed>(&now.kind)) co_return done->output;
    if (std::holds_alternative<SubAgentState::Cancelled>(now.kind))
      co_return std::unexpected(order_failure("SubAgent was cancelled"));
    if (const auto* error = std::get_if<SubAgentState::Error>(&now.kind))
      co_return std::unexpected(order_failure("SubAgent error: " + error->message));
    co_await rt::sleep(kWaitPoll);
  }
}

// Each call subscribes a receiver of its own, so streams do not take events from each other. The
// final slot goes along so that the completed event can still be given when the receiver lost it
// to lag.
SubAgentEventStream SubAgentHandle::events() const {
  return SubAgentEventStream(id, event_tx_.subscribe(), final_);
}

// --- AgentOrchestrator ---

AgentOrchestrator::AgentOrchestrator(OrchestratorConfig config)
    : AgentOrchestrator(nullptr, std::move(config)) {}

// Only the sending half of the broadcast is kept, as receivers come from subscribe. config_ must
// stay declared ahead of event_tx_: the buffer size is read from the member because `config` has
// been moved from by then. The session table is held by shared pointer since detached runs use it
// after the orchestrator is gone.
AgentOrchestrator::AgentOrchestrator(std::shared_ptr<const api::Agent> agent, OrchestratorConfig config,
                                     api::SessionOptions inherited)
    : config_(std::move(config)),
      event_tx_(rt::broadcast<OrchestratorEvent>(config_.event_buffer).first),
      subagents_(std::make_shared<HandleTable>()),
      sessions_(std::make_shared<SessionTable::element_type>()),
      next_id_(std::make_shared<rt::RwLock<std::uint64_t>>(std::uint64_t{1})),
      agent_(std::move(agent)),
      inherited_(std::move(inherited)) {}

AgentOrchestrator::~AgentOrchestrator() = default;

std::unique_ptr<AgentOrchestrator> AgentOrchestrator::new_memory() {
  return std::make_unique<AgentOrchestrator>();
}

std::unique_ptr<AgentOrchestrator> AgentOrchestrator::from_agent(std::shared_ptr<const api::Agent> agent) {
  return std::make_unique<AgentOrchestrator>(std::move(agent));
}

// The caller must hold the table's lock during the call. The states are read without waiting, so a
// state locked at that moment counts as Initializing.
std::size_t AgentOrchestrator::count_active(
    const std::unordered_map<std::string, SubAgentHandle>& table) const {
  std::size_t n = 0;
  for (const auto& [id, handle] : table)
    if (handle.state().is_active()) ++n;
  return n;
}

// Checks the limit, takes an id, announces the start, launches the run and then enters the handle
// in the table. A refused spawn uses up no id and sends no event.
rt::Task<Result<SubAgentHandle>> AgentOrchestrator::spawn_subagent(SubAgentConfig config) {
  // The read guard is a temporary that ends with this statement; kept longer, it would block the
  // write lock taken on the same table below.
  const std::size_t active = count_active(*co_await subagents_->read());
  // Only active subagents count: with a limit of 2, a third spawn is refused while two are active
  // and accepted once one has ended.
  if (active >= config_.max_concurrent_subagents) {
    co_return std::unexpected(order_failure("Maximum concurrent subagents (" +
                                            std::to_string(config_.max_concurrent_subagents) + ") reached"));
  }
  std::string id;
  {
    // Reading and raising the counter under one write lock keeps two concurrent spawns from
    // sharing an id. The first is "subagent-1".
    auto counter = co_await next_id_->write();
    id = "subagent-" + std::to_string(*counter);
    ++*counter;
  }
  auto [control_tx, control_rx] = rt::channel<ControlSignal>(config_.control_buffer);
  // The run and the handle share this cell and the four after it, so each must be created once and
  // passed to both.
  auto state = std::make_shared<rt::RwLock<SubAgentState>>(SubAgentState{SubAgentState::Initializing{}});
  auto activity = std::make_shared<rt::RwLock<SubAgentActivity>>(SubAgentActivity{SubAgentActivity::Idle{}});
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto final_event = std::make_shared<FinalEvent>();
  auto unapplied = std::make_shared<std::atomic<std::size_t>>(0);
  // Sent before the run is launched, so that no event of the run can come ahead of its start.
  event_tx_.send(OrchestratorEvent{
      id, OrchestratorEvent::Started{config.agent_type, config.description, config.parent_id, config}});
  // Detached: the run goes on to its end when the orchestrator and every
  // handle are gone (the binding still ends its tools at interpreter exit).
  (void)rt::spawn(run_subagent(RunnerParts{id, config, agent_, inherited_, event_tx_, std::move(control_rx),
                                           state, activity, sessions_, finished, final_event, unapplied}));
  // The last use of these values, hence the moves; the event and the runner were given copies
  // above.
  SubAgentHandle handle(id, std::move(config), std::move(control_tx), event_tx_, std::move(state),
                        std::move(activity), std::move(finished), std::move(final_event),
                        std::move(unapplied));
  (*co_await subagents_->write()).emplace(id, handle);  // ids are never reused
  co_return handle;
}

rt::Task<Result<SubAgentHandle>> AgentOrchestrator::spawn(AgentSlot slot) {
  return spawn_subagent(std::move(slot.config));
}

// Holds the table's read lock while the signal is sent. That keeps the found handle valid, but a
// spawn waiting to add its handle has to wait as well.
rt::Task<Result<void>> AgentOrchestrator::send_control(std::string id, ControlSignal signal) {
  auto table = co_await subagents_->read();
  auto it = table->find(id);
  if (it == table->end()) co_return std::unexpected(order_failure("SubAgent '" + id + "' not found"));
  // Passes a copy, as the signal is needed again for the event, which is sent only once the
  // channel has taken it.
  auto sent = co_await it->second.send_control(signal);
  if (!sent) co_return sent;
  event_tx_.send(OrchestratorEvent{id, OrchestratorEvent::SignalReceived{std::move(signal)}});
  co_return Result<void>{};
}

rt::Task<Result<void>> AgentOrchestrator::pause_subagent(std::string id) {
  return send_control(std::move(id), {ControlSignal::Pause{}});
}
rt::Task<Result<void>> AgentOrchestrator::resume_subagent(std::string id) {
  return send_control(std::move(id), {ControlSignal::Resume{}});
}
rt::Task<Result<void>> AgentOrchestrator::cancel_subagent(std::string id) {
  return send_control(std::move(id), {ControlSignal::Cancel{}});
}

rt::Task<std::size_t> AgentOrchestrator::active_count() const {
  co_return count_active(*co_await subagents_->read());
}

// Keys sort as text, so "subagent-10" comes before "subagent-2". The states come from the call
// that does not wait, with its Initializing fallback.
rt::Task<std::map<std::string, SubAgentState>> AgentOrchestrator::get_all_states() const {
  std::map<std::string, SubAgentState> states;
  auto table = co_await subagents_->read();
  for (const auto& [id, handle] : *table) states.emplace(id, handle.state());
  co_return states;
}

// The values are given by position and must follow the field order of SubAgentInfo. The time after
// created_at is that of this call, not of the subagent's last change.
SubAgentInfo AgentOrchestrator::info_of(const std::string& id, const SubAgentHandle& h, SubAgentState state,
                                        SubAgentActivity activity) const {
  return SubAgentInfo{
      id,           h.config.agent_type, h.config.description, state.text(), h.config.parent_id,
      h.created_at, ids::unix_millis(),  std::move(activity)};
}

// The rows come in the order of the hash table, not of spawning. State and activity are read under
// separate locks, so a row may pair values from slightly different moments.
rt::Task<std::vector<SubAgentInfo>> AgentOrchestrator::list_subagents() const {
  std::vector<SubAgentInfo> out;
  auto table = co_await subagents_->read();
  for (const auto& [id, handle] : *table) {
    auto state = co_await handle.state_async();
    auto activity = co_await handle.activity();
    out.push_back(info_of(id, handle, std::move(state), std::move(activity)));
  }
  co_return out;
}

rt::Task<std::optional<SubAgentInfo>> AgentOrchestrator::get_subagent_info(std::string id) const {
  auto table = co_await subagents_->read();
  auto it = table->find(id);
  if (it == table->end()) co_return std::nullopt;
  auto state = co_await it->second.state_async();
  auto activity = co_await it->second.activity();
  co_return info_of(id, it->second, std::move(state), std::move(activity));
}

rt::Task<std::map<std::string, SubAgentActivity>> AgentOrchestrator::get_active_activities() const {
  std::map<std::string, SubAgentActivity> out;
  auto table = co_await subagents_->read();
  for (const auto& [id, handle] : *table) {
    if (!handle.state().is_active()) continue;
    out.emplace(id, co_await handle.activity());
  }
  co_return out;
}

// Returns once no subagent is busy, with the ids of those left paused, sorted as text. An empty
// table returns an empty list at once. Each round starts from a fresh list and reads the table
// again, so subagents spawned during the wait are waited for too.
rt::Task<std::vector<std::string>> AgentOrchestrator::wait_all() const {
  for (;;) {
    std::vector<std::string> paused;
    bool busy = false;
    {
      // The guard ends with this block, before the sleep, so that spawns can add their handles
      // between rounds.
      auto table = co_await subagents_->read();
      for (const auto& [id, handle] : *table) {
        auto state = handle.state();
        // A paused subagent may stay so until someone signals it, so waiting for it could last
        // forever. One with a signal pending may be about to resume and goes to the test for
        // active states instead.
        if (std::holds_alternative<SubAgentState::Paused>(state.kind) && !handle.signal_pending()) {
          paused.push_back(id);
        } else if (state.is_active()) {
          busy = true;
        }
      }
    }
    if (!busy) {
      std::sort(paused.begin(), paused.end());
      co_return paused;
    }
    co_await rt::sleep(kWaitPoll);
  }
}

rt::Task<std::vector<session_lane_queue::ExternalTask>> AgentOrchestrator::pending_external_tasks_for(
    std::string subagent_id) const {
  std::shared_ptr<api::AgentSession> session;
  {
    auto table = co_await sessions_->read();
    auto it = table->find(subagent_id);
    if (it == table->end()) co_return std::vector<session_lane_queue::ExternalTask>{};
    // The shared pointer is copied out so that the table's lock is free during the call on the
    // queue, and the session stays alive even if its entry goes meanwhile.
    session = it->second;
  }
  co_return co_await session->queue().pending_external_tasks();
}

// False when the subagent has no session in the table; otherwise the queue's own answer.
rt::Task<bool> AgentOrchestrator::complete_external_task(
    std::string subagent_id, std::string task_id, session_lane_queue::ExternalTaskResult result) const {
  std::shared_ptr<api::AgentSession> session;
  {
    auto table = co_await sessions_->read();
    auto it = table->find(subagent_id);
    if (it == table->end()) co_return false;
    session = it->second;
  }
  co_return co_await session->queue().complete_external_task(std::move(task_id), std::move(result));
}

rt::Task<bool> AgentOrchestrator::has_live_session(std::string id) const {
  co_return (co_await sessions_->read())->contains(id);
}

}  // namespace qavo::orchestrator
