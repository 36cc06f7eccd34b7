#include "libs/lane/queue.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "libs/lane/telemetry.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"
#include "platform/trace/log.hpp"

namespace qavo::lane {

namespace {

constexpr std::chrono::milliseconds kCyclePause{10};

}  // namespace

// Wakes the scheduler loops of one queue. A wake sent while a loop is busy
// stays in its one-slot channel, so none is lost and none piles up.
class Waker {
 public:
  struct Wake {};

  rt::Receiver<Wake> subscribe() {
    auto [tx, rx] = rt::channel<Wake>(1);
    std::lock_guard lock(mu_);
    senders_.push_back(std::move(tx));
    return std::move(rx);
  }
  void wake() {
    std::lock_guard lock(mu_);
    for (const auto& tx : senders_) (void)tx.try_send(Wake{});
  }

 private:
  std::mutex mu_;
  std::vector<rt::Sender<Wake>> senders_;
};

// What a command's task needs besides the command itself (not file-local:
// it lives in a member coroutine's frame).
struct CommandContext {
  std::shared_ptr<Lane> lane;
  std::optional<DeadLetterQueue> dead_letters;
  EventEmitter events;
  std::shared_ptr<Waker> waker;
};

namespace {

PayloadMap lane_payload(const std::string& lane_id) { return {{"lane_id", json::Value(lane_id)}}; }

// One attempt; a throwing command fails the attempt instead of the task.
rt::Task<CommandResult> attempt_body(std::shared_ptr<Command> command) {
  try {
    co_return co_await command->execute();
  } catch (const std::exception& e) {
    co_return std::unexpected(LaneError::command_error(e.what()));
  }
}

// A limit so long that its deadline leaves the clock's range means none.
bool limited(const std::optional<Duration>& limit) {
  return limit && *limit < rt::Clock::time_point::max() - rt::Clock::now();
}

// Runs one attempt under its time-out. When the limit passes, the attempt is
// cancelled at its current wait and awaited to its end, so it can never run
// beside the retry that follows.
rt::Task<CommandResult> run_attempt(std::shared_ptr<Command> command, std::optional<Duration> limit) {
  if (!limited(limit)) co_return co_await attempt_body(std::move(command));
  auto handle = rt::spawn(attempt_body(std::move(command)));
  auto joined = co_await rt::timeout(*limit, handle.join());
  if (joined) {
    if (*joined) co_return std::move(**joined);
    co_return std::unexpected(LaneError::other(joined->error().message()));
  }
  handle.abort();
  (void)co_await handle.join();
  co_return std::unexpected(LaneError::timeout(*limit));
}

rt::Task<void> wait_and_requeue(std::shared_ptr<Lane> lane, std::shared_ptr<Waker> waker, CommandWrapper w,
                                Duration delay) {
  if (delay > Duration::zero()) co_await rt::sleep(delay);
  lane->requeue(std::move(w));
  waker->wake();
}

// g++ 12 sees the JSON value moved into the send's give-back as maybe
// uninitialised; it is not (a false -Wmaybe-uninitialized).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void send_outcome(CommandWrapper& w, CommandResult outcome) {
  if (!w.result_tx) return;
  auto tx = std::move(*w.result_tx);
  w.result_tx.reset();
  (void)tx.send(std::move(outcome));  // a receiver that is gone drops it
}
#pragma GCC diagnostic pop

rt::Task<void> run_command(CommandWrapper w, CommandContext ctx) {
  const auto started = rt::Clock::now();
  CommandResult outcome = co_await run_attempt(w.command, w.timeout);
  Lane& lane = *ctx.lane;

  if (outcome) {
    if (lane.storage()) (void)co_await lane.storage()->remove_command(w.id);
    record_complete(w.lane_id, std::chrono::duration<double>(rt::Clock::now() - started).count());
    ctx.events.emit(LaneEvent::with_map(
        events::kCompleted, {{"lane_id", json::Value(w.lane_id)}, {"command_id", json::Value(w.id)}}));
    send_outcome(w, std::move(outcome));
  } else if (w.retry_count < w.retry_policy.max_retries && w.command->retryable()) {
    const std::uint32_t attempt = w.retry_count + 1;
    const Duration delay = w.retry_policy.delay_for_attempt(attempt);
    trace::info("qavo.lane.retry: retrying command", {{"command_id", w.id}, {"retry_attempt", attempt}});
    ctx.events.emit(LaneEvent::with_map(events::kRetry, {{"lane_id", json::Value(w.lane_id)},
                                                         {"command_id", json::Value(w.id)},
                                                         {"attempt", json::Value(std::uint64_t{attempt})}}));
    w.retry_count = attempt;
    // The attempt has ended (run_attempt saw to it) before the retry is queued.
    rt::spawn(wait_and_requeue(ctx.lane, ctx.waker, std::move(w), delay)).detach();
  } else {
    record_failure(w.lane_id);
    if (lane.storage()) (void)co_await lane.storage()->remove_command(w.id);
    const std::string message = outcome.error().message();
    if (ctx.dead_letters) {
      DeadLetter letter{w.id, w.command_type, w.lane_id, message, w.retry_count + 1, ids::now_utc()};
      // Kept in dead_letters.json too, so that it outlives the process.
      if (lane.storage()) (void)co_await lane.storage()->save_dead_letter(letter);
      ctx.dead_letters->push(std::move(letter));
      ctx.events.emit(
          LaneEvent::with_map(events::kDeadLettered, {{"lane_id", json::Value(w.lane_id)},
                                                      {"command_id", json::Value(w.id)},
                                                      {"command_type", json::Value(w.command_type)}}));
    }
    ctx.events.emit(LaneEvent::with_map(outcome.error().is_timeout() ? events::kTimeout : events::kFailed,
                                        {{"lane_id", json::Value(w.lane_id)},
                                         {"command_id", json::Value(w.id)},
                                         {"error", json::Value(message)}}));
    send_outcome(w, std::move(outcome));
  }
  lane.mark_completed();
  ctx.waker->wake();
}

// Holds the queue only for the length of a cycle, so a released queue ends
// the loop at its next wake-up.
rt::Task<void> scheduler_loop(std::weak_ptr<CommandQueue> weak, SchedulerPacing pacing,
                              rt::Receiver<Waker::Wake> wake) {
  for (;;) {
    Cycle cycle = Cycle::Idle;
    {
      auto queue = weak.lock();
      if (!queue) co_return;
      cycle = co_await queue->schedule_next();
    }
    if (pacing == SchedulerPacing::Fixed) {
      co_await rt::sleep(kCyclePause);
    } else if (cycle == Cycle::Waiting) {
      // Time alone can let a waiting command start (a rate-limit permit, the
      // booster's priority), so the cycle repeats even without a wake.
      (void)co_await rt::timeout(kCyclePause, wake.recv());
    } else if (cycle == Cycle::Idle) {
      // Nothing queued: only a submission or a requeued retry brings work,
      // and each wakes the loop; an idle queue costs no CPU. The channel
      // closes when the queue and its waker are gone.
      if (!co_await wake.recv()) co_return;
    }
  }
}

}  // namespace

CommandQueue::CommandQueue(EventEmitter events, std::optional<DeadLetterQueue> dead_letters,
                           std::shared_ptr<Storage> storage, SchedulerPacing pacing)
    : events_(std::move(events)),
      dead_letters_(std::move(dead_letters)),
      storage_(std::move(storage)),
      pacing_(pacing),
      waker_(std::make_shared<Waker>()) {}

CommandQueue::~CommandQueue() = default;

rt::Task<void> CommandQueue::register_lane(std::shared_ptr<Lane> lane) {
  auto lanes = co_await lanes_.lock();
  std::string id = lane->id();
  lanes->insert_or_assign(std::move(id), std::move(lane));
}

rt::Task<std::expected<ResultReceiver, LaneError>> CommandQueue::submit(std::string lane_id,
                                                                        std::unique_ptr<Command> command) {
  if (is_shutting_down()) co_return std::unexpected(LaneError::shutdown_in_progress());
  // Held across the storage write and the event, so one lane's commands
  // keep the order in which their submitters got here.
  auto lanes = co_await lanes_.lock();
  auto it = lanes->find(lane_id);
  if (it == lanes->end()) co_return std::unexpected(LaneError::lane_not_found(std::move(lane_id)));
  std::shared_ptr<Lane> lane = it->second;
  ResultReceiver rx = co_await lane->enqueue(std::shared_ptr<Command>(std::move(command)));
  events_.emit(LaneEvent::with_map(events::kSubmitted, lane_payload(lane_id)));
  lanes.unlock();
  waker_->wake();
  co_return std::move(rx);
}

void CommandQueue::start_scheduler() {
  rt::spawn(scheduler_loop(weak_from_this(), pacing_, waker_->subscribe())).detach();
}

rt::Task<Cycle> CommandQueue::schedule_next() {
  auto lanes = co_await lanes_.lock();

  for (const auto& [id, lane] : *lanes) {
    if (const char* key = lane->check_pressure()) events_.emit(LaneEvent::with_map(key, lane_payload(id)));
  }

  std::vector<std::pair<std::uint8_t, std::shared_ptr<Lane>>> ranked;
  ranked.reserve(lanes->size());
  for (const auto& [id, lane] : *lanes) ranked.emplace_back(lane->effective_priority(), lane);
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  bool waiting = false;
  for (const auto& [priority, lane] : ranked) {
    std::optional<CommandWrapper> w = lane->try_dequeue();
    if (!w) {
      waiting = waiting || lane->status().pending > 0;
      continue;
    }
    events_.emit(LaneEvent::with_map(events::kStarted, {{"lane_id", json::Value(w->lane_id)},
                                                        {"command_id", json::Value(w->id)},
                                                        {"command_type", json::Value(w->command_type)}}));
    CommandContext ctx{lane, dead_letters_, events_, waker_};
    rt::spawn(run_command(std::move(*w), std::move(ctx))).detach();
    co_return Cycle::Started;
  }
  co_return waiting ? Cycle::Waiting : Cycle::Idle;
}

rt::Task<std::map<std::string, LaneStatus>> CommandQueue::status() {
  auto lanes = co_await lanes_.lock();
  std::map<std::string, LaneStatus> out;
  for (const auto& [id, lane] : *lanes) out.emplace(id, lane->status());
  co_return out;
}

}  // namespace qavo::lane
