#include "session_lane_queue/command_adapter.hpp"

#include <chrono>
#include <utility>

#include "platform/runtime/race.hpp"
#include "platform/runtime/time.hpp"

namespace qavo::session_lane_queue {
namespace {

using Event = protocol::AgentEvent;

// A host time-out whose deadline leaves the clock's range means none.
bool reachable(std::uint64_t ms) {
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::time_point::max() - rt::Clock::now());
  return ms < static_cast<std::uint64_t>(room.count());
}

// What the host is told of a task waiting for it.
Event pending_event(const ExternalTask& t) {
  return Event(
      Event::ExternalTaskPending{t.task_id, t.session_id, t.lane, t.command_type, t.payload, t.timeout_ms});
}

lane::CommandResult withdrawn_error() {
  return std::unexpected(lane::LaneError::command_error("Command withdrawn: its run was cancelled"));
}

lane::CommandResult from_command(Expected<json::Value> outcome) {
  if (outcome) return std::move(*outcome);
  return std::unexpected(lane::LaneError::command_error(outcome.error().to_string()));
}

}  // namespace

// Not file-local: it lives in a member coroutine's frame.
// Drops the attempt's registry entry however the attempt ends: after the
// host's answer (already gone then), at its own time-out, or when the lane's
// per-command time-out cancels the wait, so no abandoned task stays listed.
class TaskRegistration {
 public:
  TaskRegistration(std::shared_ptr<ExternalTaskRegistry> registry, std::string task_id)
      : registry_(std::move(registry)), task_id_(std::move(task_id)) {}
  TaskRegistration(const TaskRegistration&) = delete;
  TaskRegistration& operator=(const TaskRegistration&) = delete;
  ~TaskRegistration() { (void)registry_->take(task_id_); }

 private:
  std::shared_ptr<ExternalTaskRegistry> registry_;
  std::string task_id_;
};

void ExternalTaskRegistry::insert(PendingExternalTask entry) {
  std::optional<PendingExternalTask> replaced;  // dropped after the lock
  std::string id = entry.task.task_id;
  std::lock_guard lock(mu_);
  auto [it, fresh] = tasks_.try_emplace(std::move(id), std::move(entry));
  if (!fresh) {
    replaced.emplace(std::move(it->second));
    it->second = std::move(entry);
  }
}

std::optional<PendingExternalTask> ExternalTaskRegistry::take(const std::string& task_id) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return std::nullopt;
  PendingExternalTask entry = std::move(it->second);
  tasks_.erase(it);
  return entry;
}

std::vector<ExternalTask> ExternalTaskRegistry::list() const {
  std::lock_guard lock(mu_);
  std::vector<ExternalTask> out;
  out.reserve(tasks_.size());
  for (const auto& [id, entry] : tasks_) out.push_back(entry.task);
  return out;
}

std::size_t ExternalTaskRegistry::size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

SessionCommandAdapter::SessionCommandAdapter(std::string command_id,
                                             std::shared_ptr<const AdapterShared> shared,
                                             std::unique_ptr<SessionCommand> command,
                                             LaneHandlerConfig handler, SessionLane lane)
    : command_id_(std::move(command_id)),
      shared_(std::move(shared)),
      command_(std::move(command)),
      handler_(handler),
      lane_(lane) {}

rt::Task<lane::CommandResult> SessionCommandAdapter::execute() {
  // Work withdrawn while it was queued never starts: its lane slot goes to the next.
  if (const auto withdrawal = command_->withdrawal(); withdrawal && withdrawal->is_cancelled())
    return withdrawn();
  started_->store(true, std::memory_order_release);
  switch (handler_.mode) {
    case TaskHandlerMode::Internal: return run_internal();
    case TaskHandlerMode::External: return register_and_wait();
    case TaskHandlerMode::Hybrid: return execute_with_notification();
  }
  return run_internal();
}

rt::Task<lane::CommandResult> SessionCommandAdapter::withdrawn() const { co_return withdrawn_error(); }

ExternalTask SessionCommandAdapter::task_record() const {
  return ExternalTask{.task_id = command_id_,
                      .session_id = shared_->session_id,
                      .lane = lane_,
                      .command_type = command_->command_type(),
                      .payload = command_->payload(),
                      .timeout_ms = handler_.timeout_ms,
                      .created_at = std::nullopt};
}

// The wrapped command runs in this attempt's own frame, so a cancelled
// attempt cancels the command where it waits (a shell's process group is
// killed and reaped) before the lane library starts a retry.
rt::Task<lane::CommandResult> SessionCommandAdapter::run_internal() {
  co_return from_command(co_await command_->execute());
}

rt::Task<lane::CommandResult> SessionCommandAdapter::register_and_wait() {
  auto [answer_tx, answer_rx] = rt::oneshot<HostAnswer>();
  ExternalTask task = task_record();
  task.created_at = std::chrono::steady_clock::now();
  Event pending = pending_event(task);
  shared_->registry->insert(PendingExternalTask{std::move(task), std::move(answer_tx)});
  const TaskRegistration registration(shared_->registry, command_id_);
  // After the registration, so that a host reacting to the event finds the task.
  (void)shared_->events.send(std::move(pending));

  // A withdrawal ends the wait: the registration then takes the task off
  // the list, so a late answer finds nothing.
  using Received = std::expected<std::optional<HostAnswer>, rt::Cancelled>;
  auto receive = [](rt::OneshotReceiver<HostAnswer> rx,
                    std::optional<rt::CancellationToken> withdrawal) -> rt::Task<Received> {
    if (!withdrawal) co_return co_await rx.recv();
    co_return co_await rt::with_cancel(std::move(*withdrawal), rx.recv());
  };
  Received answer;
  if (reachable(handler_.timeout_ms)) {
    auto waited = co_await rt::timeout(std::chrono::milliseconds(handler_.timeout_ms),
                                       receive(std::move(answer_rx), command_->withdrawal()));
    if (!waited)
      co_return std::unexpected(lane::LaneError::timeout(std::chrono::milliseconds(handler_.timeout_ms)));
    answer = std::move(*waited);
  } else {
    answer = co_await receive(std::move(answer_rx), command_->withdrawal());
  }
  if (!answer) co_return withdrawn_error();
  std::optional<HostAnswer>& given = *answer;
  if (!given) co_return std::unexpected(lane::LaneError::command_error("Channel closed"));
  if (!*given) co_return std::unexpected(lane::LaneError::command_error(std::move(given->error())));
  co_return std::move(**given);
}

rt::Task<lane::CommandResult> SessionCommandAdapter::execute_with_notification() {
  const ExternalTask task = task_record();
  (void)shared_->events.send(pending_event(task));
  auto outcome = co_await command_->execute();
  (void)shared_->events.send(
      Event(Event::ExternalTaskCompleted{task.task_id, task.session_id, outcome.has_value()}));
  co_return from_command(std::move(outcome));
}

}  // namespace qavo::session_lane_queue
