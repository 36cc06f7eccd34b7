// The scheduler on a manual clock, ticked by hand: when tasks fire, what the
// listing shows, the limits, and the grammars of /loop.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "scheduler/cron_commands.hpp"
#include "scheduler/cron_scheduler.hpp"

namespace qavo::scheduler {
namespace {
using namespace std::chrono_literals;

TEST(ParseInterval, Table) {
  struct Case {
    std::string_view text;
    std::optional<std::chrono::seconds> want;
  };
  for (const Case& c : std::vector<Case>{{"5s", 5s},
                                         {"5m", 300s},
                                         {"2h", 7200s},
                                         {"1d", 86400s},
                                         {"0m", 0s},
                                         {"+3m", 180s},
                                         {"5M", std::nullopt},
                                         {"5", std::nullopt},
                                         {"m", std::nullopt},
                                         {"+m", std::nullopt},
                                         {"-5m", std::nullopt},
                                         {"5 m", std::nullopt},
                                         {"5\u00b5", std::nullopt},
                                         {"18446744073709551616s", std::nullopt},
                                         {"9223372036854775807m", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_interval(c.text), c.want);
  }
}

TEST(ParseLoopArgs, Table) {
  struct Case {
    std::string_view args;
    std::chrono::seconds interval;
    std::string prompt;
  };
  for (const Case& c : std::vector<Case>{
           {"5m check the deployment status", 300s, "check the deployment status"},
           {"monitor memory usage every 2h", 7200s, "monitor memory usage"},
           {"check the build", 600s, "check the build"},
           {"5m", 600s, "5m"},
           {"  5m   ", 600s, "5m"},
           {"ping every day", 600s, "ping every day"},
           {"ping every 5m please", 300s, "ping"},
           {"a every 1m b every 2m", 120s, "a every 1m b"},
           {"a every 1m b every soon", 60s, "a"},
           {"every 5m", 600s, "every 5m"},
       }) {
    SCOPED_TRACE(c.args);
    auto [interval, prompt] = parse_loop_args(c.args);
    EXPECT_EQ(interval, c.interval);
    EXPECT_EQ(prompt, c.prompt);
  }
}

TEST(FormatDuration, Table) {
  struct Case {
    std::uint64_t seconds;
    std::string_view want;
  };
  for (const Case& c : std::vector<Case>{{0, "now"},
                                         {45, "45s"},
                                         {90, "1m"},
                                         {3600, "1h"},
                                         {3661, "1h 1m"},
                                         {86400, "1d"},
                                         {86400 + 61, "1d 1m"},
                                         {90061, "1d 1h 1m"}}) {
    EXPECT_EQ(format_duration(c.seconds), c.want) << c.seconds;
  }
}

TEST(ComputeJitter, FixedPerIdAndBounded) {
  EXPECT_EQ(compute_jitter("a", 60s), compute_jitter("a", 60s));
  EXPECT_LE(compute_jitter("a", 60s), 5s);
  EXPECT_EQ(compute_jitter("a", 0s), 0s);
  EXPECT_LE(compute_jitter("deadbeef", 72h), 900s);
  bool some_capped = false;
  for (const char* id : {"00000000", "11111111", "22222222", "33333333", "44444444", "55555555"})
    some_capped |= compute_jitter(id, 72h) == 900s;
  EXPECT_TRUE(some_capped);  // 72 h × (h mod 1000) / 10000 exceeds 900 s for all but tiny h
}

class Scheduler : public ::testing::Test {
 protected:
  std::shared_ptr<ids::ManualClock> clock = std::make_shared<ids::ManualClock>();
  std::shared_ptr<CronScheduler> scheduler;
  std::optional<rt::Receiver<ScheduledFire>> fires;

  void SetUp() override {
    auto [s, rx] = CronScheduler::create(clock);
    scheduler = std::move(s);
    fires.emplace(std::move(rx));
  }
  std::vector<ScheduledFire> drain() {
    std::vector<ScheduledFire> out;
    while (auto f = fires->try_recv()) out.push_back(std::move(*f));
    return out;
  }
  std::string create(std::string prompt, std::chrono::seconds interval, bool recurring = true) {
    auto id = scheduler->create_task(std::move(prompt), interval, recurring);
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }
};

TEST_F(Scheduler, FiresAfterIntervalPlusItsJitterAndKeepsTheOffset) {
  const std::string id = create("check", 60s);
  ASSERT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto first = 60s + compute_jitter(id, 60s);

  clock->advance(first - 1s);
  scheduler->tick();
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(scheduler->list_tasks()[0].next_fire_in_secs, 1u);

  clock->advance(1s);
  scheduler->tick();
  EXPECT_EQ(drain(), (std::vector<ScheduledFire>{{id, "check"}}));
  auto listed = scheduler->list_tasks();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].fire_count, 1u);
  EXPECT_EQ(listed[0].next_fire_in_secs, static_cast<std::uint64_t>(first.count()));

  clock->advance(first);
  scheduler->tick();
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(Scheduler, OneShotGoesAfterItsFiringAndZeroIntervalFiresEveryTick) {
  const std::string once = create("once", 0s, false);
  const std::string always = create("always", 0s);
  scheduler->tick();
  auto fired = drain();
  EXPECT_EQ(fired.size(), 2u);
  auto listed = scheduler->list_tasks();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, always);
  clock->advance(1s);
  scheduler->tick();
  EXPECT_EQ(drain(), (std::vector<ScheduledFire>{{always, "always"}}));
}

TEST_F(Scheduler, RecurringTaskFiresLastAtSeventyTwoHours) {
  create("hourly", 0s);  // no jitter: it fires at every tick
  for (int hour = 1; hour <= 72; ++hour) {
    clock->advance(1h);
    scheduler->tick();
    ASSERT_EQ(drain().size(), 1u) << hour;
    // The firing at 72 hours is the last one.
    ASSERT_EQ(scheduler->list_tasks().size(), hour < 72 ? 1u : 0u) << hour;
  }
}

TEST_F(Scheduler, CancelAndTheFiftyTaskLimit) {
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(create("p" + std::to_string(i), 1h));
  auto refused = scheduler->create_task("one more", 1h, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "maximum of 50 scheduled tasks reached; cancel one with /cron-cancel");

  EXPECT_FALSE(scheduler->cancel_task(ids[0].substr(0, 7)));  // exact ids only
  EXPECT_TRUE(scheduler->cancel_task(ids[0]));
  EXPECT_FALSE(scheduler->cancel_task(ids[0]));
  EXPECT_TRUE(scheduler->create_task("one more", 1h, true));

  auto listed = scheduler->list_tasks();
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(), [](auto& a, auto& b) { return a.id < b.id; }));
}

TEST_F(Scheduler, FiresAfterTheReceiverIsGoneAreDropped) {
  create("x", 0s);
  fires.reset();
  scheduler->tick();  // must not fail or wait
  EXPECT_EQ(scheduler->list_tasks()[0].fire_count, 1u);
}

// The one test on the real clock: the ticker started on the runtime fires a
// due task within a few of its one-second ticks.
TEST(SchedulerTicker, FiresOnTheRuntime) {
  auto [scheduler, fires] = CronScheduler::create();
  scheduler->create_task("now", 0s, true);
  CronScheduler::start(scheduler);
  auto fired = rt::block_on(rt::timeout(10s, fires.recv()));
  ASSERT_TRUE(fired.has_value()) << "no fire within 10 s";
  ASSERT_TRUE(fired->has_value());
  EXPECT_EQ((*fired)->prompt, "now");
}

TEST_F(Scheduler, CommandsTexts) {
  LoopCommand loop(scheduler);
  CronListCommand list(scheduler);
  CronCancelCommand cancel(scheduler);
  const commands::CommandContext ctx;

  EXPECT_TRUE(
      loop.execute("  ", ctx).text.starts_with("Usage: /loop [interval] <prompt> [every <interval>]\n\n"));
  EXPECT_EQ(list.execute("", ctx).text, "No scheduled tasks. Use /loop to schedule a recurring prompt.");
  EXPECT_EQ(cancel.execute(" ", ctx).text,
            "Usage: /cron-cancel <task-id>\nUse /cron-list to see active task IDs.");

  const commands::CommandOutput scheduled = loop.execute("5m check the deployment status", ctx);
  auto tasks = scheduler->list_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  const std::string id = tasks[0].id;
  EXPECT_EQ(scheduled.text, "Scheduled [" + id + "]: \"check the deployment status\" \u2014 fires every 5m");
  EXPECT_EQ(scheduled.action, std::nullopt);

  const std::string long_prompt(70, 'x');
  loop.execute(long_prompt + " every 1h", ctx);
  const std::string listing = list.execute("", ctx).text;
  EXPECT_TRUE(listing.starts_with("Scheduled tasks (2):\n")) << listing;
  const std::uint64_t in = tasks[0].next_fire_in_secs;
  EXPECT_NE(listing.find("  [" + id + "] every 5m \u2014 fires in " + format_duration(in) +
                         " (\u00d70) \u2014 \"check the deployment status\""),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find("\"" + std::string(60, 'x') + "\u2026\""), std::string::npos) << listing;
  EXPECT_FALSE(listing.ends_with("\n"));

  EXPECT_EQ(cancel.execute(" " + id + " ", ctx).text, "Cancelled task [" + id + "]");
  EXPECT_EQ(cancel.execute(id, ctx).text,
            "No task found with ID [" + id + "]. Use /cron-list to see active tasks.");
}

}  // namespace
}  // namespace qavo::scheduler
