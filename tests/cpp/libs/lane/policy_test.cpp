// The three policies: retry delays, the token bucket and sliding window on a
// driven clock, and the deadline-based priority boost at its thresholds.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>

#include "libs/lane/boost.hpp"
#include "libs/lane/ratelimit.hpp"
#include "libs/lane/retry.hpp"

namespace qavo::lane {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(RetryPolicy, DelaysDoubleUpToTheCap) {
  // Ten retries, a first delay of 100 ms, a cap of 30 s and a factor of 2. From attempt 1 on, the
  // delay is 100 ms * 2^(n - 1): attempt 9 gives 25600 ms, and attempt 10 would give 51200 ms and
  // is cut to 30000. Attempt 0 has no delay. Attempt 11 lies beyond the ten retries and still gets
  // the cap.
  const RetryPolicy policy{10, milliseconds(100), seconds(30), 2.0};
  const std::int64_t expected[] = {0, 100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 30000, 30000};
  for (std::uint32_t attempt = 0; attempt < std::size(expected); ++attempt) {
    EXPECT_EQ(policy.delay_for_attempt(attempt), milliseconds(expected[attempt])) << "attempt " << attempt;
  }
  // Far past the 64-bit range of milliseconds the cap still holds.
  EXPECT_EQ(policy.delay_for_attempt(200), seconds(30));
  // A power of 2 this large is beyond even a double, so the cap must also win over an infinite
  // product.
  EXPECT_EQ(policy.delay_for_attempt(std::numeric_limits<std::uint32_t>::max()), seconds(30));
}

TEST(RetryPolicy, FractionalAndDegenerateCases) {
  struct Case {
    const char* name;
    RetryPolicy policy;
    std::uint32_t attempt;
    // Kept in nanoseconds so that a fraction of a millisecond left in the result would fail the
    // comparison.
    nanoseconds want;
  };
  // The delay is first * factor^(attempt - 1), limited by the cap and cut to whole milliseconds.
  // So 150 * 1.5^2 = 337.5 gives 337, 1000.5 gives 1000 and 1000 * 0.5^2 gives 250. The product
  // 100 * -2 = -200 becomes zero, and so does a NaN. A policy with no retries gives zero even
  // though its first delay is 100 ms.
  const Case cases[] = {
      {"337.5 ms truncated", {3, milliseconds(150), seconds(30), 1.5}, 3, milliseconds(337)},
      {"sub-millisecond part dropped", {3, nanoseconds(1'000'500'000), seconds(30), 1.0}, 2, seconds(1)},
      {"multiplier below 1 shrinks", {3, milliseconds(1000), seconds(30), 0.5}, 3, milliseconds(250)},
      {"no retries, no delay", {0, milliseconds(100), seconds(30), 2.0}, 1, nanoseconds(0)},
      {"negative product gives zero", {3, milliseconds(100), seconds(30), -2.0}, 2, nanoseconds(0)},
      {"NaN product gives zero",
       {3, milliseconds(100), seconds(30), std::numeric_limits<double>::quiet_NaN()},
       2,
       nanoseconds(0)},
      {"cap below the first delay", {3, milliseconds(100), milliseconds(50), 2.0}, 1, milliseconds(50)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.policy.delay_for_attempt(c.attempt), c.want) << c.name;
}

TEST(TokenBucket, GrantsItsBurstThenOnlyWholeTokens) {
  auto clock = std::make_shared<ids::ManualClock>();
  auto limiter = RateLimiter::token_bucket({60, seconds(60)}, clock);  // one token a second
  // The bucket starts full, so all 60 tokens can be taken without the clock moving.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(limiter.try_acquire()) << i;
  EXPECT_FALSE(limiter.try_acquire());

  // Fractions keep accruing from the last whole refill.
  clock->advance(milliseconds(600));
  EXPECT_FALSE(limiter.try_acquire());
  // 1.2 s have now passed since the bucket ran dry, which makes 1.2 tokens: one grant, then a
  // refusal. If the refused call above had thrown away its 0.6 token, this step would again reach
  // only 0.6 and be refused.
  clock->advance(milliseconds(600));
  EXPECT_TRUE(limiter.try_acquire());
  EXPECT_FALSE(limiter.try_acquire());

  // A long pause refills to capacity, no further.
  clock->advance(std::chrono::hours(10));
  // Ten hours at one token a second would be 36000 tokens; the refusal after these 60 shows that
  // the surplus is not kept.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(limiter.try_acquire()) << i;
  EXPECT_FALSE(limiter.try_acquire());
}

TEST(TokenBucket, ZeroWindowRefillsFullyOnAnyElapsedTime) {
  auto clock = std::make_shared<ids::ManualClock>();
  // With a window of zero there is no finite refill rate to compute. The bucket stays empty while
  // the clock stands still, and a single nanosecond brings back both tokens.
  auto limiter = RateLimiter::token_bucket({2, nanoseconds(0)}, clock);
  EXPECT_TRUE(limiter.try_acquire());
  EXPECT_TRUE(limiter.try_acquire());
  EXPECT_FALSE(limiter.try_acquire());
  clock->advance(nanoseconds(1));
  EXPECT_TRUE(limiter.try_acquire());
  EXPECT_TRUE(limiter.try_acquire());
  EXPECT_FALSE(limiter.try_acquire());
}

TEST(SlidingWindow, GrantsAgainOnceTheFirstGrantIsAWindowOld) {
  auto clock = std::make_shared<ids::ManualClock>();
  auto limiter = RateLimiter::sliding_window(2, seconds(1), clock);
  EXPECT_TRUE(limiter.try_acquire());
  // The grants fall at 0 ms and 500 ms. At 999 ms both still count against the limit of 2; at 1000
  // ms the first drops out and frees one place, while the second is only 500 ms old and blocks the
  // call after that.
  clock->advance(milliseconds(500));
  EXPECT_TRUE(limiter.try_acquire());
  EXPECT_FALSE(limiter.try_acquire());
  clock->advance(milliseconds(499));
  EXPECT_FALSE(limiter.try_acquire());  // the first grant is not yet a window old
  clock->advance(milliseconds(1));
  EXPECT_TRUE(limiter.try_acquire());
  EXPECT_FALSE(limiter.try_acquire());
}

TEST(PriorityBoost, StandardThresholdsAreQuartersAndATenth) {
  const auto config = PriorityBoostConfig::standard(seconds(300));
  ASSERT_EQ(config.boosts.size(), 4u);
  // Each pair is the time remaining before the deadline and the boost that applies from there. Of
  // 300 s, three quarters are 225 s and a tenth is 30 s.
  const std::pair<nanoseconds, std::uint8_t> want[] = {
      {seconds(225), 1}, {seconds(150), 2}, {seconds(75), 3}, {seconds(30), 4}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(config.boosts[i].first, want[i].first) << i;
    EXPECT_EQ(config.boosts[i].second, want[i].second) << i;
  }
  EXPECT_TRUE(config.enabled);
}

TEST(PriorityBoost, StandardBoostAtEachThreshold) {
  auto clock = std::make_shared<ids::ManualClock>();
  // A boost is subtracted from the base priority, and a lower number is more urgent. After 75'000
  // ms, 225 s remain, so boost 1 turns 5 into 4; after 270'000 ms, 30 s remain and boost 4 gives
  // 1. At the deadline the result is 0 whatever the boosts say.
  const PriorityBooster booster(PriorityBoostConfig::standard(seconds(300)), clock);
  const ids::SysTime created = clock->now();
  struct Case {
    milliseconds waited;
    std::uint8_t want;
  };
  // Each bound is inclusive at millisecond resolution.
  const Case cases[] = {
      {milliseconds(0), 5},       {milliseconds(74'999), 5},  {milliseconds(75'000), 4},
      {milliseconds(149'999), 4}, {milliseconds(150'000), 3}, {milliseconds(225'000), 2},
      {milliseconds(269'999), 2}, {milliseconds(270'000), 1}, {milliseconds(299'999), 1},
      {milliseconds(300'000), 0}, {milliseconds(900'000), 0},
  };
  for (const Case& c : cases) {
    clock->set_now(created + c.waited);
    EXPECT_EQ(booster.calculate_priority(5, created), c.want) << c.waited.count() << " ms";
  }
  // Less than a millisecond remaining truncates to 0 ms, still inside the last threshold.
  clock->set_now(created + seconds(300) - nanoseconds(1));
  EXPECT_EQ(booster.calculate_priority(5, created), 1);
}

TEST(PriorityBoost, NeverWrapsAndHonoursDisabledAndEmptyConfigs) {
  auto clock = std::make_shared<ids::ManualClock>();
  const ids::SysTime created = clock->now();
  // Ten seconds of the 300 remain, which is inside the 30 s threshold with the largest boost.
  clock->advance(seconds(290));

  const PriorityBooster standard(PriorityBoostConfig::standard(seconds(300)), clock);
  // In an unsigned 8-bit priority 2 - 4 would wrap to 254 and put the command last; the result
  // stops at 0 instead.
  EXPECT_EQ(standard.calculate_priority(2, created), 0);  // a boost of 4 on base 2

  auto off = PriorityBoostConfig::standard(seconds(300));
  off.enabled = false;
  clock->advance(seconds(100));  // past the deadline
  // The switch also covers the deadline rule: 390 s into a 300 s deadline the base priority comes
  // back unchanged.
  EXPECT_EQ(PriorityBooster(off, clock).calculate_priority(7, created), 7);

  // Without thresholds the deadline still counts: 390 s after creation the priority is 0, and at
  // 299 s it is the plain base.
  const PriorityBooster none(PriorityBoostConfig{seconds(300), {}, true}, clock);
  EXPECT_EQ(none.calculate_priority(7, created), 0);
  clock->set_now(created + seconds(299));
  EXPECT_EQ(none.calculate_priority(7, created), 7);

  // A deadline beyond the calendar never expires.
  const PriorityBooster far(PriorityBoostConfig{nanoseconds::max(), {}, true}, clock);
  EXPECT_EQ(far.calculate_priority(7, created), 7);
}

TEST(PriorityBoost, WithBoostKeepsLargestFirstAndEqualThresholdsInOrder) {
  // The 8 s entry is added second but moves to the front, and the second 2 s entry goes behind the
  // first one. Boosts 1, 2, 3 therefore end up in the order 2, 1, 3.
  const auto config = PriorityBoostConfig{seconds(10), {}, true}
                          .with_boost(seconds(2), 1)
                          .with_boost(seconds(8), 2)
                          .with_boost(seconds(2), 3);
  ASSERT_EQ(config.boosts.size(), 3u);
  EXPECT_EQ(config.boosts[0], std::pair(nanoseconds(seconds(8)), std::uint8_t{2}));
  EXPECT_EQ(config.boosts[1], std::pair(nanoseconds(seconds(2)), std::uint8_t{1}));
  EXPECT_EQ(config.boosts[2], std::pair(nanoseconds(seconds(2)), std::uint8_t{3}));
}

}  // namespace
}  // namespace qavo::lane
