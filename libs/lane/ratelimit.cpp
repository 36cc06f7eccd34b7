/*
 * Decides whether an operation may start now, by a token bucket or by a sliding window of recent
 * grants. Both answer at once instead of waiting, and both read time from the clock they are
 * given. RateLimiter wraps either kind behind a single try_acquire().
 */
#include "libs/lane/ratelimit.hpp"

#include <chrono>
#include <limits>

namespace qavo::lane {

namespace {

using Seconds = std::chrono::duration<double>;

// Tokens per second: 10 operations in a 2 s window give 5.
double rate_of(const LaneRateLimitConfig& config) {
  // A zero window gives an infinite rate: any elapsed time fills the bucket.
  return static_cast<double>(config.max_operations) / Seconds(config.window).count();
}

}  // namespace

// The bucket starts full, so max_operations permits can be taken at once. last_refill_ reads
// clock_, so clock_ has to be declared before it in the class.
TokenBucketLimiter::TokenBucketLimiter(const LaneRateLimitConfig& config,
                                       std::shared_ptr<const ids::Clock> clock)
    : clock_(std::move(clock)),
      capacity_(config.max_operations),
      refill_rate_(rate_of(config)),
      tokens_(config.max_operations),
      last_refill_(clock_->monotonic()) {}

// The lock keeps two refills from crediting the same elapsed time. The token count is atomic as
// well, because try_acquire() takes tokens without this lock.
void TokenBucketLimiter::refill() {
  std::lock_guard lock(mu_);
  const ids::MonoTime now = clock_->monotonic();
  if (now <= last_refill_) return;
  const double elapsed = Seconds(now - last_refill_).count();
  const std::uint64_t added = saturate_u64(elapsed * refill_rate_);
  // Less than a whole token keeps accruing from the old refill time.
  if (added == 0) return;
  std::uint64_t cur = tokens_.load(std::memory_order_acquire);
  std::uint64_t next;
  do {
    // Compares with the free room before adding, so the sum cannot overflow: with capacity 10, 8
    // tokens left and 5 added, the room is 2 and the result is 10. If a token is taken meanwhile,
    // the exchange fails, reloads cur and this is computed again.
    next = added > capacity_ - std::min(cur, capacity_) ? capacity_ : cur + added;
  } while (!tokens_.compare_exchange_weak(cur, next, std::memory_order_acq_rel));
  last_refill_ = now;
}

bool TokenBucketLimiter::try_acquire() {
  refill();
  std::uint64_t cur = tokens_.load(std::memory_order_acquire);
  while (cur != 0) {
    // A failed exchange reloads cur, so the loop ends at zero and the count never wraps below it.
    if (tokens_.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

SlidingWindowLimiter::SlidingWindowLimiter(std::uint64_t max_operations, Duration window,
                                           std::shared_ptr<const ids::Clock> clock)
    : clock_(std::move(clock)), max_operations_(max_operations), window_(window) {}

// Grant times are kept oldest first, and a refusal records nothing. With a limit of 2 and a 1 s
// window, grants at 0.0 s and 0.4 s refuse a call at 0.9 s; at 1.0 s the first grant has reached
// the cutoff and is dropped, so the call succeeds.
bool SlidingWindowLimiter::try_acquire() {
  std::lock_guard lock(mu_);
  const ids::MonoTime now = clock_->monotonic();
  const ids::MonoTime cutoff = now - window_;
  while (!granted_.empty() && granted_.front() <= cutoff) granted_.pop_front();
  if (granted_.size() >= max_operations_) return false;
  granted_.push_back(now);
  return true;
}

RateLimiter RateLimiter::token_bucket(const LaneRateLimitConfig& config,
                                      std::shared_ptr<const ids::Clock> clock) {
  return RateLimiter(std::make_shared<TokenBucketLimiter>(config, std::move(clock)));
}

RateLimiter RateLimiter::sliding_window(std::uint64_t max_operations, Duration window,
                                        std::shared_ptr<const ids::Clock> clock) {
  return RateLimiter(std::make_shared<SlidingWindowLimiter>(max_operations, window, std::move(clock)));
}

bool RateLimiter::try_acquire() const {
  return std::visit([](const auto& limiter) { return limiter->try_acquire(); }, kind_);
}

}  // namespace qavo::lane
