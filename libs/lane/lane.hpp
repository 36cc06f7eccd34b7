#pragma once
// One lane: its settings, its pending commands in submission order, how many
// of them run, and its optional rate limiter, priority booster and storage.
// The state lock is held only for a count, a flag or a pop, never across a wait.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "libs/lane/command.hpp"
#include "libs/lane/config.hpp"
#include "libs/lane/storage.hpp"
#include "platform/ids/clock.hpp"
#include "platform/runtime/oneshot.hpp"

namespace qavo::lane {

// One queued command; it moves into the task that runs it and back for a retry.
struct CommandWrapper {
  std::optional<rt::OneshotSender<CommandResult>> result_tx;  // until the outcome is sent
  std::string id;                                             // version-4 UUID
  std::string lane_id;
  std::string command_type;
  RetryPolicy retry_policy;         // the lane's, as at submission
  std::optional<Duration> timeout;  // the lane's, as at submission
  std::shared_ptr<Command> command;
  ids::SysTime created_at;
  std::uint32_t retry_count = 0;
};

struct LaneStatus {
  std::size_t pending = 0;
  std::uint32_t active = 0;
  std::uint32_t min_concurrency = 0;
  std::uint32_t max_concurrency = 0;
};

class Lane {
 public:
  // A max_concurrency of 0 would never start anything: it is raised to 1
  // with a warning.
  Lane(std::string id, LaneConfig config, std::uint8_t priority, std::shared_ptr<Storage> storage = {},
       std::shared_ptr<const ids::Clock> clock = ids::system_clock());

  const std::string& id() const { return id_; }
  const std::shared_ptr<Storage>& storage() const { return storage_; }

  // Queues the command at the back (after recording it when the lane has
  // storage) and gives the receiver of its one outcome.
  rt::Task<rt::OneshotReceiver<CommandResult>> enqueue(std::shared_ptr<Command> command);
  // Puts a command to be retried at the back of the queue.
  void requeue(CommandWrapper wrapper);

  // The event key the pressure rule chooses this cycle, if any.
  const char* check_pressure();
  // The base priority, lowered by the booster for the front command.
  std::uint8_t effective_priority() const;
  // The front command when the lane has room for one more and its rate
  // limiter grants a permit; the permit is asked only when there is a
  // command to start, so an idle lane keeps its burst.
  std::optional<CommandWrapper> try_dequeue();
  // One running command of the lane has ended.
  void mark_completed();

  LaneStatus status() const;

 private:
  const std::string id_;
  const std::shared_ptr<Storage> storage_;
  const std::shared_ptr<const ids::Clock> clock_;
  std::optional<RateLimiter> rate_limiter_;
  std::optional<PriorityBooster> booster_;

  mutable std::mutex mu_;
  // Under mu_.
  LaneConfig config_;
  std::uint8_t priority_;
  std::deque<CommandWrapper> pending_;
  std::uint32_t active_ = 0;
  bool under_pressure_ = false;
};

}  // namespace qavo::lane
