#pragma once
// CronScheduler: a session's table of recurring prompts. Each task fires
// every `interval` plus a fixed jitter of its own; a ticker checks the table
// once a second and sends every due task as a ScheduledFire on an unbounded
// channel, whose receiving end the session drains after it has run a prompt.
// A task has at most one fire waiting: while the session is idle its missed
// ticks coalesce into that one fire instead of piling up.
// Time comes from an injectable clock, and `tick` is public, so that tests
// drive the table without waiting.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ids/clock.hpp"
#include "platform/runtime/channel.hpp"

namespace qavo::scheduler {

inline constexpr std::size_t kMaxScheduledTasks = 50;
// A recurring task goes with its first firing this long after its creation.
inline constexpr std::chrono::seconds kMaxTaskAge{259200};
inline constexpr std::chrono::seconds kMaxJitter{900};
inline constexpr std::chrono::seconds kDefaultLoopInterval{600};
// The longest interval: a quarter of the monotonic clock's range (about 73
// years), so that now + interval + jitter can never overflow it.
inline constexpr std::chrono::seconds kMaxInterval =
    std::chrono::duration_cast<std::chrono::seconds>(ids::MonoTime::duration::max()) / 4;

struct ScheduledFire {
  std::string task_id;
  std::string prompt;

  friend bool operator==(const ScheduledFire&, const ScheduledFire&) = default;
};

// One task as a listing shows it.
struct ScheduledTaskInfo {
  std::string id;
  std::string prompt;
  std::uint64_t interval_secs = 0;
  bool recurring = true;
  std::uint64_t fire_count = 0;
  std::uint64_t next_fire_in_secs = 0;  // 0 when due

  friend bool operator==(const ScheduledTaskInfo&, const ScheduledTaskInfo&) = default;
};

class CronScheduler : public std::enable_shared_from_this<CronScheduler> {
 public:
  // The scheduler and the receiving end of its fire channel.
  static std::pair<std::shared_ptr<CronScheduler>, rt::Receiver<ScheduledFire>> create(
      std::shared_ptr<const ids::Clock> clock = ids::system_clock());
  // A scheduler whose fire channel is made with its first task, so that one
  // that never gets a task holds none; take_receiver gives its receiving end.
  static std::shared_ptr<CronScheduler> create_on_demand(std::shared_ptr<const ids::Clock> clock);
  // The receiving end of a scheduler made by create_on_demand once it has
  // its channel, the first time only; nothing before or after.
  std::optional<rt::Receiver<ScheduledFire>> take_receiver();

  // A new task's id (8 lower-case hex digits), or the error text when the
  // table is full or the interval is negative or beyond kMaxInterval.
  std::expected<std::string, std::string> create_task(std::string prompt, std::chrono::seconds interval,
                                                      bool recurring);
  // True when a task of exactly this id was removed.
  bool cancel_task(std::string_view id);
  // Every task against the current time, sorted by id.
  std::vector<ScheduledTaskInfo> list_tasks() const;
  // One check of the table: sends every due task and reschedules or removes
  // it; a due task whose last fire was not taken yet is only rescheduled.
  // Never waits (the channel is unbounded; a closed one drops the fire).
  void tick();
  // The receiver took this task's fire: the task may fire again. False when
  // the task was cancelled while the fire waited: the fire is not run.
  bool fire_taken(std::string_view task_id);
  // Starts the ticker: a detached task that ticks once a second and holds
  // the scheduler weakly, so it ends at the first tick after the last
  // holder let go.
  static void start(std::shared_ptr<CronScheduler> scheduler);
  // start, once the table holds a task: at once when it holds one now, else
  // at the first create_task. A scheduler that never gets a task then keeps
  // no timer running.
  static void start_when_scheduled(std::shared_ptr<CronScheduler> scheduler);
  // The ticker runs (started by start_when_scheduled).
  bool ticking() const;

  struct Task {
    std::string id;
    std::string prompt;
    std::chrono::seconds interval{};
    std::chrono::seconds jitter{};
    bool recurring = true;
    ids::MonoTime created_at{};
    ids::MonoTime next_fire{};
    std::uint64_t fire_count = 0;
    bool pending = false;  // a fire of this task waits in the channel
  };

  CronScheduler(std::shared_ptr<const ids::Clock> clock,
                std::optional<rt::UnboundedSender<ScheduledFire>> fire_tx);

 private:
  std::shared_ptr<const ids::Clock> clock_;
  mutable std::mutex mu_;  // guards what follows; never held across a wait
  std::optional<rt::UnboundedSender<ScheduledFire>> fire_tx_;  // set once there is a task at the latest
  std::optional<rt::Receiver<ScheduledFire>> fire_rx_;         // made here, until taken
  std::map<std::string, Task, std::less<>> tasks_;
  // Tasks cancelled while a fire of theirs waited in the channel.
  std::set<std::string, std::less<>> withdrawn_;
  bool ticker_wanted_ = false;   // guarded by mu_
  bool ticker_started_ = false;  // guarded by mu_
};

// "<number><unit>": an unsigned decimal (one leading "+" allowed) and one of
// the lower-case units s, m, h, d. Nothing for anything else, or for a
// number of seconds beyond kMaxInterval (an overflow included).
std::optional<std::chrono::seconds> parse_interval(std::string_view text);
// The arguments of /loop: "<interval> <prompt>", "<prompt> every <interval>
// [dropped]", else every 10 minutes with the whole text as the prompt.
std::pair<std::chrono::seconds, std::string> parse_loop_args(std::string_view args);
// "now", or days, hours and minutes ("1d 1h 1m"); seconds only below a minute.
std::string format_duration(std::uint64_t seconds);
// The task's fixed offset: SipHash-1-3 of the id, mod 1000, as tenths of a
// percent of the interval, capped at 900 seconds.
std::chrono::seconds compute_jitter(std::string_view id, std::chrono::seconds interval);

}  // namespace qavo::scheduler
