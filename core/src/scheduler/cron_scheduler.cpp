/*
 * Keeps the task table and moves due prompts from it to the session, and parses and prints the
 * durations involved. create_task stores a task with its first due time, the ticker calls tick
 * every second, and tick sends due prompts into the channel. The receiver must report each fire
 * through fire_taken before running it, which clears the task's pending mark or reveals a
 * cancellation. The table, the marks and the ticker flags share one mutex, since commands, ticker
 * and receiver may run on different threads.
 */
#include "scheduler/cron_scheduler.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "platform/ids/siphash.hpp"
#include "platform/ids/uuid.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"
#include "platform/text/whitespace.hpp"

namespace qavo::scheduler {
namespace chr = std::chrono;

std::pair<std::shared_ptr<CronScheduler>, rt::Receiver<ScheduledFire>> CronScheduler::create(
    std::shared_ptr<const ids::Clock> clock) {
  // The receiving end goes straight to the caller and fire_rx_ stays empty, so take_receiver
  // yields nothing on a scheduler made here.
  auto [tx, rx] = rt::unbounded_channel<ScheduledFire>();
  return {std::make_shared<CronScheduler>(std::move(clock), std::move(tx)), std::move(rx)};
}

std::shared_ptr<CronScheduler> CronScheduler::create_on_demand(std::shared_ptr<const ids::Clock> clock) {
  return std::make_shared<CronScheduler>(std::move(clock), std::nullopt);
}

CronScheduler::CronScheduler(std::shared_ptr<const ids::Clock> clock,
                             std::optional<rt::UnboundedSender<ScheduledFire>> fire_tx)
    : clock_(std::move(clock)), fire_tx_(std::move(fire_tx)) {}

std::optional<rt::Receiver<ScheduledFire>> CronScheduler::take_receiver() {
  std::lock_guard lock(mu_);
  // The exchange leaves the member empty. A plain move would leave the optional engaged, and a
  // second call would hand out a moved-from receiver.
  return std::exchange(fire_rx_, std::nullopt);
}

std::expected<std::string, std::string> CronScheduler::create_task(std::string prompt, chr::seconds interval,
                                                                   bool recurring) {
  // Zero passes. The upper bound keeps the due time computed below within the clock's range.
  if (interval < chr::seconds(0) || interval > kMaxInterval)
    return std::unexpected(fmt::format("invalid interval: at most {} seconds", kMaxInterval.count()));
  std::unique_lock lock(mu_);
  if (tasks_.size() >= kMaxScheduledTasks) {
    return std::unexpected(fmt::format("maximum of {} scheduled tasks reached; cancel one with /cron-cancel",
                                       kMaxScheduledTasks));
  }
  // Made under the same lock as the insertion, so tick can use fire_tx_ unchecked whenever it
  // finds a task.
  if (!fire_tx_) {
    auto [tx, rx] = rt::unbounded_channel<ScheduledFire>();
    fire_tx_.emplace(std::move(tx));
    fire_rx_.emplace(std::move(rx));
  }
  std::string id = ids::uuid_v4().substr(0, 8);
  const chr::seconds jitter = compute_jitter(id, interval);
  const ids::MonoTime now = clock_->monotonic();
  // The first fire waits a full interval plus jitter: 600 seconds with a jitter of 30 is first due
  // after 630.
  tasks_.insert_or_assign(id, Task{.id = id,
                                   .prompt = std::move(prompt),
                                   .interval = interval,
                                   .jitter = jitter,
                                   .recurring = recurring,
                                   .created_at = now,
                                   .next_fire = now + interval + jitter});
  // The exchange runs only when a ticker is wanted, and only the first caller to reach it sees
  // false, so a single ticker starts here.
  const bool start_ticker = ticker_wanted_ && !std::exchange(ticker_started_, true);
  lock.unlock();
  if (start_ticker) start(shared_from_this());
  return id;
}

bool CronScheduler::cancel_task(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return false;
  // Its fire may wait in the channel already: the taker drops it.
  if (it->second.pending) withdrawn_.insert(it->first);
  tasks_.erase(it);
  return true;
}

// Without this call a recurring task stays pending, and its later due times are rescheduled
// without ever sending again.
bool CronScheduler::fire_taken(std::string_view task_id) {
  std::lock_guard lock(mu_);
  if (auto w = withdrawn_.find(task_id); w != withdrawn_.end()) {
    withdrawn_.erase(w);
    return false;
  }
  // A missing task is normal here: a one-shot or aged-out task leaves the table right after its
  // last fire is sent, and that fire still runs.
  if (auto it = tasks_.find(task_id); it != tasks_.end()) it->second.pending = false;
  return true;
}

std::vector<ScheduledTaskInfo> CronScheduler::list_tasks() const {
  const ids::MonoTime now = clock_->monotonic();
  std::lock_guard lock(mu_);
  std::vector<ScheduledTaskInfo> out;
  out.reserve(tasks_.size());
  for (const auto& [id, t] : tasks_) {  // the map is ordered by id
    // Whole seconds, rounded toward zero, so a task due in 0.9 seconds already shows 0.
    auto left = chr::duration_cast<chr::seconds>(t.next_fire - now).count();
    out.push_back({.id = id,
                   .prompt = t.prompt,
                   .interval_secs = static_cast<std::uint64_t>(t.interval.count()),
                   .recurring = t.recurring,
                   .fire_count = t.fire_count,
                   .next_fire_in_secs = left > 0 ? static_cast<std::uint64_t>(left) : 0});
  }
  return out;
}

void CronScheduler::tick() {
  struct Due {
    std::string id;
    std::string prompt;
    bool remove = false;
  };
  std::vector<Due> due;
  {
    const ids::MonoTime now = clock_->monotonic();
    std::lock_guard lock(mu_);
    for (const auto& [id, t] : tasks_) {
      if (now < t.next_fire) continue;
      // Age is looked at only when a task is due, so a task with a five-day interval still fires
      // once before the three-day limit removes it.
      const bool too_old = chr::duration_cast<chr::seconds>(now - t.created_at) >= kMaxTaskAge;
      due.push_back({id, t.prompt, !t.recurring || too_old});
    }
  }
  if (due.empty()) return;

  // A second section: a task cancelled in between does not fire.
  std::lock_guard lock(mu_);
  const ids::MonoTime now = clock_->monotonic();
  for (Due& d : due) {
    // Looked up again by id, because the lock was released and the task may be gone.
    auto it = tasks_.find(d.id);
    if (it == tasks_.end()) continue;
    Task& t = it->second;
    // Counted from now rather than from the missed due time, so a late tick does not replay lost
    // periods. It comes before the pending check so that a coalesced task moves on too.
    if (!d.remove) t.next_fire = now + t.interval + t.jitter;
    if (t.pending) continue;  // coalesced into the fire still waiting
    ++t.fire_count;
    // A closed channel drops the fire; nothing waits for it then.
    if (fire_tx_->send(ScheduledFire{d.id, std::move(d.prompt)})) t.pending = true;
  }
  // A task removed while an earlier fire waits is not entered in withdrawn_, so that fire still
  // runs.
  for (const Due& d : due) {
    if (d.remove) tasks_.erase(d.id);
  }
}

namespace {

rt::Task<void> run_ticker(std::weak_ptr<CronScheduler> weak) {
  rt::Interval every(chr::seconds(1));
  co_await every.tick();  // the first tick completes at once
  for (;;) {
    co_await every.tick();
    // The strong pointer lasts for one pass only. Held across the wait, it would keep the
    // scheduler alive forever.
    auto scheduler = weak.lock();
    if (!scheduler) co_return;
    scheduler->tick();
  }
}

}  // namespace

// Leaves ticker_started_ untouched, so calling this directly as well as start_when_scheduled would
// run two tickers.
void CronScheduler::start(std::shared_ptr<CronScheduler> scheduler) {
  // Detached: the ticker owns nothing and ends by itself once the scheduler is gone.
  rt::spawn(run_ticker(scheduler)).detach();
}

void CronScheduler::start_when_scheduled(std::shared_ptr<CronScheduler> scheduler) {
  bool start_now = false;
  {
    // The flag is set and the table checked under one lock: a task created concurrently is either
    // seen here or sees ticker_wanted_ itself, so no start is lost.
    std::lock_guard lock(scheduler->mu_);
    scheduler->ticker_wanted_ = true;
    start_now = !scheduler->tasks_.empty() && !std::exchange(scheduler->ticker_started_, true);
  }
  if (start_now) start(std::move(scheduler));
}

bool CronScheduler::ticking() const {
  std::lock_guard lock(mu_);
  return ticker_started_;
}

std::optional<chr::seconds> parse_interval(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  std::int64_t factor = 0;
  switch (text.back()) {
    case 's': factor = 1; break;
    case 'm': factor = 60; break;
    case 'h': factor = 3600; break;
    case 'd': factor = 86400; break;
    default: return std::nullopt;
  }
  std::string_view digits = text.substr(0, text.size() - 1);
  // from_chars accepts no plus sign, so it is removed first. A second one fails the digit check,
  // and "+m" leaves no digits.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  // All digits: only an overflow can fail.
  if (std::from_chars(digits.data(), digits.data() + digits.size(), number).ec != std::errc{})
    return std::nullopt;
  // Checked: a product beyond the longest interval (an overflow included) is refused.
  constexpr auto kMax = static_cast<std::uint64_t>(kMaxInterval.count());
  // Dividing the limit avoids a multiplication that could overflow. "2h" passes and gives 2 * 3600
  // = 7200 seconds.
  if (number > kMax / static_cast<std::uint64_t>(factor)) return std::nullopt;
  return chr::seconds(static_cast<std::int64_t>(number) * factor);
}

std::pair<chr::seconds, std::string> parse_loop_args(std::string_view args) {
  const std::string_view text = text::trim(args);
  if (auto split = text::split_once_whitespace(text)) {
    std::string_view rest = text::trim(split->second);
    // "5m check the build" gives 300 seconds. A lone "5m" has no prompt after it, so it falls
    // through and becomes the prompt itself.
    if (auto interval = parse_interval(split->first); interval && !rest.empty()) {
      return {*interval, std::string(rest)};
    }
  }
  // The last " every <interval>" wins; whatever follows its interval is dropped.
  constexpr std::string_view kEvery = " every ";
  std::optional<std::pair<std::size_t, chr::seconds>> found;
  // Advancing by one character lets two matches share a space, as in " every every 5m".
  for (std::size_t at = text.find(kEvery); at != std::string_view::npos; at = text.find(kEvery, at + 1)) {
    std::string_view after = text::trim_start(text.substr(at + kEvery.size()));
    std::string_view word = after;
    if (auto split = text::split_once_whitespace(after)) word = split->first;
    // A word that is no interval leaves the earlier find in place: "check every 5m for every user"
    // gives "check" at 300 seconds.
    if (auto interval = parse_interval(word)) found = {at, *interval};
  }
  if (found) {
    std::string_view prompt = text::trim(text.substr(0, found->first));
    if (!prompt.empty()) return {found->second, std::string(prompt)};
  }
  return {kDefaultLoopInterval, std::string(text)};
}

std::string format_duration(std::uint64_t seconds) {
  if (seconds == 0) return "now";
  std::vector<std::string> parts;
  if (seconds >= 86400) parts.push_back(fmt::format("{}d", seconds / 86400));
  const std::uint64_t day_rest = seconds % 86400;
  if (day_rest >= 3600) parts.push_back(fmt::format("{}h", day_rest / 3600));
  const std::uint64_t hour_rest = day_rest % 3600;
  if (hour_rest >= 60) parts.push_back(fmt::format("{}m", hour_rest / 60));
  // Reached with no parts only below a minute, so 59 gives "59s" while 90 gives "1m" and drops the
  // rest.
  if (parts.empty() && hour_rest % 60 != 0) parts.push_back(fmt::format("{}s", hour_rest % 60));
  return fmt::format("{}", fmt::join(parts, " "));
}

chr::seconds compute_jitter(std::string_view id, chr::seconds interval) {
  const std::uint64_t h = ids::siphash13_text(id);
  // The remainder runs from 0 to 999, so the offset stays below a tenth of the interval: 3600
  // seconds with remainder 250 gives 90. Intervals of 10 seconds or less truncate to no jitter.
  const double secs = static_cast<double>(interval.count()) * static_cast<double>(h % 1000) / 10000.0;
  return std::min(chr::seconds(static_cast<std::int64_t>(secs)), kMaxJitter);
}

}  // namespace qavo::scheduler
