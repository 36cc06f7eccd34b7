// Engine health: suspension after failures in a row, its end, and recovery.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "libs/search/health.hpp"

namespace qavo::search {
namespace {

using std::chrono::seconds;

// Follows an engine's failure count and suspension over time without waiting, by moving a
// ManualClock that the monitor shares. Failures raise the count, and reaching the limit sets an
// end time that is compared with the clock on each question. Time alone ends a suspension but
// keeps the count; only a success resets it.
TEST(HealthMonitor, ThreeFailuresInARowSuspendForSixtySeconds) {
  auto clock = std::make_shared<ids::ManualClock>();
  HealthMonitor health(3, seconds(60), clock);
  EXPECT_FALSE(health.is_suspended("A"));
  EXPECT_FALSE(health.health("A"));

  health.record_failure("A");
  health.record_failure("A");
  EXPECT_FALSE(health.is_suspended("A"));
  health.record_failure("A");
  EXPECT_TRUE(health.is_suspended("A"));
  EXPECT_FALSE(health.is_suspended("B"));
  EXPECT_EQ(health.suspended_until_wall("A"), clock->now() + seconds(60));

  clock->advance(seconds(59));
  EXPECT_TRUE(health.is_suspended("A"));
  clock->advance(seconds(1));
  EXPECT_FALSE(health.is_suspended("A"));  // the end lies no longer after now
  EXPECT_FALSE(health.suspended_until_wall("A"));
  EXPECT_EQ(health.health("A")->failures, 3u);

  // The count stayed, so the next failure suspends again at once.
  health.record_failure("A");
  EXPECT_TRUE(health.is_suspended("A"));
  EXPECT_EQ(health.health("A")->failures, 4u);
}

TEST(HealthMonitor, ALaterFailureMovesTheEndOut) {
  auto clock = std::make_shared<ids::ManualClock>();
  HealthMonitor health(3, seconds(60), clock);
  for (int i = 0; i < 3; ++i) health.record_failure("A");
  // The fourth failure comes at 30 s and sets a new end at 30 + 60 = 90 s. At 75 s the first end
  // has passed but the engine is still suspended; at 90 s it is free.
  clock->advance(seconds(30));
  health.record_failure("A");
  clock->advance(seconds(45));  // 75 s after the third failure, 45 after the fourth
  EXPECT_TRUE(health.is_suspended("A"));
  clock->advance(seconds(15));
  EXPECT_FALSE(health.is_suspended("A"));
}

TEST(HealthMonitor, ASuccessClearsCountAndSuspension) {
  auto clock = std::make_shared<ids::ManualClock>();
  HealthMonitor health(3, seconds(60), clock);
  for (int i = 0; i < 3; ++i) health.record_failure("A");
  ASSERT_TRUE(health.is_suspended("A"));
  health.record_success("A");
  EXPECT_FALSE(health.is_suspended("A"));
  EXPECT_EQ(health.health("A")->failures, 0u);
  EXPECT_FALSE(health.health("A")->suspended_until);
  // Two failures after the success do not suspend, which shows that counting began again from
  // zero.
  health.record_failure("A");
  health.record_failure("A");
  EXPECT_FALSE(health.is_suspended("A"));

  // A success creates a record even for an engine that was never seen before.
  health.record_success("fresh");
  EXPECT_EQ(health.health("fresh")->failures, 0u);
}

TEST(HealthMonitor, DefaultsAreThreeAndSixtySeconds) {
  const HealthMonitor health;
  EXPECT_EQ(health.max_failures(), 3u);
  EXPECT_EQ(health.suspend_duration(), seconds(60));
}

}  // namespace
}  // namespace qavo::search
