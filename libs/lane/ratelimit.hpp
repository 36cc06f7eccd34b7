#pragma once
// A lane's rate limit. A lane's settings always give a token bucket; the
// sliding window is the exact alternative for a caller that builds its own.
// try_acquire never waits: the refill takes a short lock, the take is a
// compare-and-exchange on the token count.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <variant>

#include "libs/lane/error.hpp"
#include "platform/ids/clock.hpp"

namespace qavo::lane {

struct LaneRateLimitConfig {
  std::uint64_t max_operations = 0;
  Duration window{};
};

class TokenBucketLimiter {
 public:
  // Full at the start; refills max_operations per window, in whole tokens.
  TokenBucketLimiter(const LaneRateLimitConfig& config, std::shared_ptr<const ids::Clock> clock);
  bool try_acquire();
  std::uint64_t tokens() const { return tokens_.load(std::memory_order_acquire); }

 private:
  void refill();

  std::shared_ptr<const ids::Clock> clock_;
  const std::uint64_t capacity_;
  const double refill_rate_;  // tokens per second
  std::atomic<std::uint64_t> tokens_;
  std::mutex mu_;
  ids::MonoTime last_refill_;  // under mu_
};

class SlidingWindowLimiter {
 public:
  SlidingWindowLimiter(std::uint64_t max_operations, Duration window,
                       std::shared_ptr<const ids::Clock> clock);
  bool try_acquire();

 private:
  std::shared_ptr<const ids::Clock> clock_;
  const std::uint64_t max_operations_;
  const Duration window_;
  std::mutex mu_;
  std::deque<ids::MonoTime> granted_;  // under mu_
};

class RateLimiter {
 public:
  static RateLimiter token_bucket(const LaneRateLimitConfig& config,
                                  std::shared_ptr<const ids::Clock> clock = ids::system_clock());
  static RateLimiter sliding_window(std::uint64_t max_operations, Duration window,
                                    std::shared_ptr<const ids::Clock> clock = ids::system_clock());

  // True: a permit was granted and spent.
  bool try_acquire() const;

 private:
  using Kind = std::variant<std::shared_ptr<TokenBucketLimiter>, std::shared_ptr<SlidingWindowLimiter>>;
  explicit RateLimiter(Kind kind) : kind_(std::move(kind)) {}
  Kind kind_;
};

}  // namespace qavo::lane
