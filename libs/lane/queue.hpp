#pragma once
// The scheduler side of a queue: lanes by id, the event emitter, the optional
// dead-letter queue and storage, and the scheduler loop.
//
// A scheduling cycle reports lane pressure, ranks the lanes by effective
// priority (lower first, ties in id order) and starts at most one command.
// With SchedulerPacing::Fixed a cycle runs every 10 ms; with OnWork (the
// default) the next cycle runs at once after a start, and otherwise when a
// command is submitted, ends or comes back for a retry, or after 10 ms at
// the latest (for rate-limit refills and boosts). Both start commands in the
// same order; OnWork is not held to about 100 starts a second.
#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "libs/lane/dlq.hpp"
#include "libs/lane/event.hpp"
#include "libs/lane/lane.hpp"
#include "platform/runtime/mutex.hpp"

namespace qavo::lane {

enum class SchedulerPacing : std::uint8_t { OnWork, Fixed };

// What one scheduler cycle found: it started a command, or commands wait
// (for room, a rate-limit permit or a retry), or no lane holds any.
enum class Cycle : std::uint8_t { Started, Waiting, Idle };

using ResultReceiver = rt::OneshotReceiver<CommandResult>;

class Waker;

class CommandQueue : public std::enable_shared_from_this<CommandQueue> {
 public:
  CommandQueue(EventEmitter events, std::optional<DeadLetterQueue> dead_letters,
               std::shared_ptr<Storage> storage, SchedulerPacing pacing = SchedulerPacing::OnWork);
  ~CommandQueue();

  rt::Task<void> register_lane(std::shared_ptr<Lane> lane);
  bool is_shutting_down() const { return shutdown_.load(std::memory_order_acquire); }

  // Queues the command at the back of the lane; LaneNotFound or
  // ShutdownInProgress before anything is queued.
  rt::Task<std::expected<ResultReceiver, LaneError>> submit(std::string lane_id,
                                                            std::unique_ptr<Command> command);

  // Starts one more scheduler loop, which ends once the queue is released.
  void start_scheduler();
  // One cycle: starts at most one command.
  rt::Task<Cycle> schedule_next();

  rt::Task<std::map<std::string, LaneStatus>> status();

  const EventEmitter& events() const { return events_; }
  const std::optional<DeadLetterQueue>& dead_letters() const { return dead_letters_; }
  const std::shared_ptr<Storage>& storage() const { return storage_; }

 private:
  rt::Mutex<std::map<std::string, std::shared_ptr<Lane>>> lanes_;
  EventEmitter events_;
  std::atomic<bool> shutdown_{false};
  std::optional<DeadLetterQueue> dead_letters_;
  std::shared_ptr<Storage> storage_;
  SchedulerPacing pacing_;
  std::shared_ptr<Waker> waker_;
};

}  // namespace qavo::lane
