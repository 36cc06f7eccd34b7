// The session queue on the lane library: four fixed lanes (lane_layout),
// one adapter per submitted command (command_adapter), and a forwarding
// task per accepted command that turns the library's outcome into the
// submitter's.
#include "session_lane_queue/session_lane_queue.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "libs/lane/alerts.hpp"
#include "libs/lane/manager.hpp"
#include "libs/lane/storage.hpp"
#include "platform/runtime/spawn.hpp"
#include "session_lane_queue/command_adapter.hpp"
#include "session_lane_queue/lane_layout.hpp"

namespace qavo::session_lane_queue {
namespace {

constexpr std::size_t kLaneEventCapacity = 100;  // lane events nothing in the session reads
// Used only when the dead-letter queue is enabled without a size; a configured 0 is passed on as
// 0.
constexpr std::uint64_t kDefaultDlqSize = 1000;
constexpr std::uint64_t kDepthWarning = 50;
constexpr std::uint64_t kDepthCritical = 100;

// g++ 12 sees the JSON value moved into a send's give-back as maybe
// uninitialised; it is not (the false -Wmaybe-uninitialized the lane
// library silences the same way). A receiver that is gone drops the value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void deliver(rt::OneshotSender<CommandOutcome>& tx, CommandOutcome outcome) {
  (void)tx.send(std::move(outcome));
}
void deliver(rt::OneshotSender<HostAnswer>& tx, HostAnswer answer) { (void)tx.send(std::move(answer)); }
#pragma GCC diagnostic pop

// Passes the library's one outcome on. Ends when the library answers or
// drops the command (a released queue drops what still waits in its lanes).
rt::Task<void> forward_outcome(lane::ResultReceiver from, rt::OneshotSender<CommandOutcome> to,
                               std::shared_ptr<const std::atomic<bool>> started) {
  // Two layers: an empty optional means the command was dropped unanswered, while a filled one
  // holds either the value or the library's error.
  std::optional<lane::CommandResult> result = co_await from.recv();
  // Read after the wait, since the command may start while this task is suspended; an earlier read
  // could report a started command as never begun.
  const bool began = started->load(std::memory_order_acquire);
  if (!result) {
    deliver(to, std::unexpected(CommandFailure{"Channel closed", began}));
  } else if (*result) {
    deliver(to, CommandOutcome(std::move(**result)));
  } else {
    deliver(to, std::unexpected(CommandFailure{result->error().message(), began}));
  }
}

// Joins the library's manager, the state shared with the adapters (session id, external-task
// registry, event sender) and the handler settings of each lane. A submission wraps the command in
// an adapter, queues it and leaves a detached task to forward the outcome. Only the handler map
// needs the mutex here.
class LibraryLaneQueue final : public SessionLaneQueue {
 public:
  LibraryLaneQueue(std::string session_id, lane::QueueManager manager,
                   std::map<SessionLane, LaneHandlerConfig> handlers,
                   rt::BroadcastSender<protocol::AgentEvent> events)
      : manager_(std::move(manager)),
        shared_(std::make_shared<AdapterShared>(AdapterShared{
            std::move(session_id), std::make_shared<ExternalTaskRegistry>(), std::move(events)})),
        handlers_(std::move(handlers)) {}

  rt::Task<void> start() override {
    manager_.start();
    co_return;
  }

  rt::BroadcastReceiver<protocol::AgentEvent> subscribe() const override {
    return shared_->events.subscribe();
  }

  rt::Task<CommandReceiver> submit(SessionLane lane, std::unique_ptr<SessionCommand> command) override {
    const LaneHandlerConfig handler = handler_of(lane);
    co_return co_await submit_one(lane, handler, std::move(command));
  }

  rt::Task<std::vector<CommandReceiver>> submit_batch(
      SessionLane lane, std::vector<std::unique_ptr<SessionCommand>> commands) override {
    std::vector<CommandReceiver> out;
    // Returns before the handler lookup, so an empty batch uses up no command number.
    if (commands.empty()) co_return out;
    const LaneHandlerConfig handler = handler_of(lane);
    out.reserve(commands.size());
    // Each command is accepted or refused before the next is submitted, which keeps numbers and
    // receivers in input order. A refusal does not stop the rest.
    for (auto& command : commands) out.push_back(co_await submit_one(lane, handler, std::move(command)));
    co_return out;
  }

  rt::Task<LaneHandlerConfig> get_lane_handler(SessionLane lane) const override {
    co_return handler_of(lane);
  }

  rt::Task<void> set_lane_handler(SessionLane lane, LaneHandlerConfig handler) override {
    // Nothing may be awaited while this lock is held: a resumed coroutine may be on another
    // thread, and a mutex must be released by the thread that locked it.
    std::lock_guard lock(handlers_mu_);
    handlers_.insert_or_assign(lane, handler);
    co_return;
  }

  rt::Task<std::vector<ExternalTask>> pending_external_tasks() const override {
    co_return shared_->registry->list();
  }

  rt::Task<bool> complete_external_task(std::string task_id, ExternalTaskResult result) override {
    // Taking the entry removes it, so of two answers to the same id only the first finds it and
    // the second gets false.
    std::optional<PendingExternalTask> entry = shared_->registry->take(task_id);
    if (!entry) co_return false;
    // Published before the hand-over, so a subscriber sees it before the
    // command's outcome.
    (void)shared_->events.send(protocol::AgentEvent(protocol::AgentEvent::ExternalTaskCompleted{
        std::move(task_id), shared_->session_id, result.success}));
    if (result.success) {
      deliver(entry->answer, HostAnswer(std::move(result.result)));
    } else {
      deliver(entry->answer, std::unexpected(result.error.value_or("External task failed")));
    }
    co_return true;
  }

  rt::Task<SessionQueueStats> stats() const override {
    const lane::QueueStats library = co_await manager_.stats();
    SessionQueueStats out;
    out.external_pending = shared_->registry->size();
    for (const auto& [id, status] : library.lanes) {
      // The totals are added before the name check, so they also count a lane whose id maps to
      // none of the session's lanes. Such a lane gets no entry in `lanes`.
      out.total_pending += status.pending;
      out.total_active += status.active;
      const auto lane = lane_of_id(id);
      if (!lane) continue;
      // The mode is the lane's current setting; commands queued before a set_lane_handler call
      // keep the one they were submitted with.
      out.lanes.emplace(std::string(json::enum_name(*lane)),
                        SessionLaneStats{.lane = *lane,
                                         .pending = status.pending,
                                         .active = status.active,
                                         .max_concurrency = status.max_concurrency,
                                         .handler_mode = handler_of(*lane).mode});
    }
    co_return out;
  }

  rt::Task<std::vector<lane::DeadLetter>> dead_letters() const override {
    const auto& dlq = manager_.queue()->dead_letters();
    co_return dlq ? dlq->list() : std::vector<lane::DeadLetter>{};
  }

  rt::Task<std::optional<lane::MetricsSnapshot>> metrics_snapshot() const override {
    if (!manager_.metrics()) co_return std::nullopt;
    co_return co_await manager_.metrics()->snapshot();
  }

 private:
  // Returns a copy made under the lock, so a later change to the map cannot alter settings a
  // submission already holds.
  LaneHandlerConfig handler_of(SessionLane lane) const {
    std::lock_guard lock(handlers_mu_);
    const auto it = handlers_.find(lane);
    return it == handlers_.end() ? LaneHandlerConfig{} : it->second;
  }

  rt::Task<CommandReceiver> submit_one(SessionLane lane, LaneHandlerConfig handler,
                                       std::unique_ptr<SessionCommand> command) {
    auto [reply_tx, reply_rx] = rt::oneshot<CommandOutcome>();
    // Relaxed order is enough because only uniqueness matters. For session "s" the first ids are
    // "s-1" and "s-2"; a refused command uses up its number too.
    const std::uint64_t number = counter_.fetch_add(1, std::memory_order_relaxed);
    auto adapter = std::make_unique<SessionCommandAdapter>(fmt::format("{}-{}", shared_->session_id, number),
                                                           shared_, std::move(command), handler, lane);
    // Fetched before the adapter is moved into the manager; afterwards the forwarding task has no
    // other way to reach the flag.
    auto started = adapter->started();
    auto accepted = co_await manager_.submit(std::string(lane_id(lane)), std::move(adapter));
    if (!accepted) {
      // A refusal is answered on the same receiver, with `started` false, so the submitter has one
      // path to handle and may do the work itself.
      deliver(reply_tx, std::unexpected(CommandFailure{accepted.error().message(), false}));
    } else {
      // The detached task owns both channel ends and the flag and keeps no pointer to this queue,
      // so it can outlive it.
      rt::spawn(forward_outcome(std::move(*accepted), std::move(reply_tx), std::move(started))).detach();
    }
    // The move must be written out: a structured binding is not moved implicitly on return.
    co_return std::move(reply_rx);
  }

  const lane::QueueManager manager_;
  const std::shared_ptr<const AdapterShared> shared_;
  mutable std::mutex handlers_mu_;  // held for one map operation only
  std::map<SessionLane, LaneHandlerConfig> handlers_;
  std::atomic<std::uint64_t> counter_{1};
};

}  // namespace

// Turns the settings into builder calls, then wraps the built manager. The config is a by-value
// parameter, so it lives in the coroutine frame across the waits and its handler map can be moved
// out at the end, after session_lanes has read it.
rt::Task<Expected<std::shared_ptr<SessionLaneQueue>>> SessionLaneQueue::create(
    std::string session_id, SessionQueueConfig config, rt::BroadcastSender<protocol::AgentEvent> events) {
  lane::QueueManagerBuilder builder{lane::EventEmitter(kLaneEventCapacity)};
  for (LaneSpec& spec : session_lanes(config))
    builder.with_lane(std::string(spec.id), std::move(spec.config), spec.priority);
  if (config.enable_dlq) builder.with_dlq(config.dlq_max_size.value_or(kDefaultDlqSize));
  if (config.enable_metrics) builder.with_metrics(lane::QueueMetrics::local());
  if (config.enable_alerts)
    builder.with_alerts(lane::AlertManager::with_queue_depth_alerts(kDepthWarning, kDepthCritical));
  if (config.storage_path) {
    // This queue's commands are recorded until they end; those of an
    // earlier run ended with it.
    auto storage = co_await lane::LocalStorage::open(*config.storage_path, lane::EarlierCommands::drop);
    // Leaves before build(), so a storage failure creates no manager; only the library's message
    // is carried over.
    if (!storage) co_return std::unexpected(Error(storage.error().message()));
    builder.with_storage(std::move(*storage));
  }
  lane::QueueManager manager = co_await builder.build();

  // A lane without a configured handler reads as the default one.
  co_return std::make_shared<LibraryLaneQueue>(std::move(session_id), std::move(manager),
                                               std::move(config.lane_handlers), std::move(events));
}

// Not a coroutine itself: the lane is worked out before the call returns, so tool_name need not
// outlive it.
rt::Task<CommandReceiver> SessionLaneQueue::submit_by_tool(std::string_view tool_name,
                                                           std::unique_ptr<SessionCommand> command) {
  return submit(protocol::from_tool_name(tool_name), std::move(command));
}

}  // namespace qavo::session_lane_queue
