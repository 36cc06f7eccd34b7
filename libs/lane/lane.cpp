/*
 * Queues the commands of one lane and hands them out from the front while fewer than the
 * configured maximum are active. enqueue wraps a command and returns the receiver for its result;
 * try_dequeue passes the wrapper to the caller and takes a slot, which mark_completed gives back,
 * so each successful dequeue needs one such call. One mutex guards the pending queue, the active
 * count and the pressure flag.
 */
#include "libs/lane/lane.hpp"

#include "libs/lane/event.hpp"
#include "platform/ids/uuid.hpp"
#include "platform/trace/log.hpp"

namespace qavo::lane {

namespace {

LaneConfig checked(const std::string& id, LaneConfig config) {
  if (config.max_concurrency == 0) {
    trace::warn("Lane '{}' has max_concurrency 0 and would never start a command; using 1", id);
    config.max_concurrency = 1;
  }
  return config;
}

}  // namespace

Lane::Lane(std::string id, LaneConfig config, std::uint8_t priority, std::shared_ptr<Storage> storage,
           std::shared_ptr<const ids::Clock> clock)
    : id_(std::move(id)),
      storage_(std::move(storage)),
      clock_(std::move(clock)),
      config_(checked(id_, std::move(config))),
      priority_(priority) {
  if (config_.rate_limit) rate_limiter_ = RateLimiter::token_bucket(*config_.rate_limit, clock_);
  if (config_.priority_boost) booster_.emplace(*config_.priority_boost, clock_);
}

rt::Task<rt::OneshotReceiver<CommandResult>> Lane::enqueue(std::shared_ptr<Command> command) {
  auto [tx, rx] = rt::oneshot<CommandResult>();
  CommandWrapper w;
  {
    // Retry policy and time-out are copied under one lock, so they belong to the same
    // configuration. The lock ends before the co_await below, since a mutex must not be held
    // across a suspension.
    std::lock_guard lock(mu_);
    w.retry_policy = config_.retry_policy;
    w.timeout = config_.timeout;
  }
  w.result_tx.emplace(std::move(tx));
  w.id = ids::uuid_v4();
  w.lane_id = id_;
  // Read before the command pointer is moved into the wrapper on the next line.
  w.command_type = command->command_type();
  w.command = std::move(command);
  w.created_at = clock_->now();
  if (storage_) {
    // Recorded before it can start, so its removal cannot come first. A
    // failed write leaves the command queued without a record.
    StoredCommand record{w.id, w.command_type, id_, json::Value::object(), 0, clock_->now(), std::nullopt};
    (void)co_await storage_->save_command(std::move(record));
  }
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(w));
  }
  co_return std::move(rx);
}

// The wrapper keeps its id, result sender and creation time but goes behind the commands already
// waiting. The active count is left alone, so the slot of the earlier attempt is still released
// through mark_completed.
void Lane::requeue(CommandWrapper wrapper) {
  std::lock_guard lock(mu_);
  pending_.push_back(std::move(wrapper));
}

// Returns an event key on a change of state, otherwise nullptr. With a threshold of 3, reaching 3
// pending reports pressure once; moving to 4 or down to 2 reports nothing, and reaching 0 reports
// idle and arms it again.
const char* Lane::check_pressure() {
  std::lock_guard lock(mu_);
  if (!config_.pressure_threshold) return nullptr;
  const std::size_t n = pending_.size();
  if (n >= *config_.pressure_threshold && !under_pressure_) {
    under_pressure_ = true;
    return events::kPressure;
  }
  if (n == 0 && under_pressure_) {
    under_pressure_ = false;
    return events::kIdle;
  }
  return nullptr;
}

std::uint8_t Lane::effective_priority() const {
  std::lock_guard lock(mu_);
  // The age of the front command decides, so an older one requeued at the back has no effect until
  // it reaches the front.
  if (booster_ && !pending_.empty())
    return booster_->calculate_priority(priority_, pending_.front().created_at);
  return priority_;
}

std::optional<CommandWrapper> Lane::try_dequeue() {
  std::lock_guard lock(mu_);
  if (active_ >= config_.max_concurrency || pending_.empty()) return std::nullopt;
  // The limiter is asked last, so a full or empty lane does not use up its rate allowance.
  if (rate_limiter_ && !rate_limiter_->try_acquire()) return std::nullopt;
  CommandWrapper w = std::move(pending_.front());
  pending_.pop_front();
  ++active_;
  return w;
}

void Lane::mark_completed() {
  std::lock_guard lock(mu_);
  // An extra call at zero changes nothing instead of taking the count below it.
  if (active_ > 0) --active_;
}

LaneStatus Lane::status() const {
  std::lock_guard lock(mu_);
  return {pending_.size(), active_, config_.min_concurrency, config_.max_concurrency};
}

}  // namespace qavo::lane
