// The scheduler on a manual clock, ticked by hand: when tasks fire, what the
// listing shows, the limits, and the grammars of /loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "commands/command_registry.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "scheduler/cron_commands.hpp"
#include "scheduler/cron_scheduler.hpp"

namespace qavo::scheduler {
namespace {
using namespace std::chrono_literals;

// An interval is a whole number followed directly by one lowercase unit. A plus sign is accepted
// and zero is valid; a minus sign, an inner space or a missing part gives nullopt.
TEST(ParseInterval, Table) {
  struct Case {
    std::string text;
    std::optional<std::chrono::seconds> want;
  };
  // The large values fail for different reasons. 18446744073709551616 is 2^64 and does not fit 64
  // bits; 9223372036854775807m fits as a number but overflows once multiplied by 60; the same
  // number of seconds is simply above kMaxInterval. The last rows pin the limit itself, one second
  // more, and the first whole number of days beyond it.
  for (const Case& c :
       std::vector<Case>{{"5s", 5s},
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
                         {"9223372036854775807m", std::nullopt},
                         {"9223372036854775807s", std::nullopt},
                         {std::to_string(kMaxInterval.count()) + "s", kMaxInterval},
                         {std::to_string(kMaxInterval.count() + 1) + "s", std::nullopt},
                         {std::to_string(kMaxInterval.count() / 86400 + 1) + "d", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_interval(c.text), c.want);
  }
}

// An interval may lead the text or follow the word "every"; without one the default is 600 s. The
// interval is taken out of the prompt only if some prompt remains, so "5m" and "every 5m" are
// themselves prompts.
TEST(ParseLoopArgs, Table) {
  struct Case {
    std::string_view args;
    std::chrono::seconds interval;
    std::string prompt;
  };
  // The last "every" followed by a valid interval wins, and the text after it is dropped. In "a
  // every 1m b every 2m" that is 2m, leaving "a every 1m b". In "a every 1m b every soon" the last
  // one does not parse, so the search falls back to 1m and the prompt is just "a".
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

// Seconds appear only below one minute, so 90 gives "1m" and 3661 gives "1h 1m". Units that are
// zero are left out: 86461 is "1d 1m", with no "0h" between.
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

// SipHash-1-3 with the key (0, 0), written out from the algorithm's
// description so that the scheduler's hash is checked against a second,
// independent implementation.
std::uint64_t reference_siphash13(std::string_view text) {
  std::string bytes(text);
  bytes.push_back('\xff');  // a text is fed with a 0xFF terminator
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  // The shift count must stay between 1 and 63, since shifting a 64-bit value by 64 is undefined.
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  // One SipRound, changing the four state words in place through the reference capture. The comma
  // operator runs the steps strictly from left to right, and each step reads what the one before
  // it wrote, so their order matters.
  auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // Reads up to eight bytes with the lowest first, whatever the machine's byte order. The cast to
  // unsigned char matters for bytes from 0x80 up: a signed 0xff would widen to all ones and
  // overwrite the higher bytes. The text "a" with its terminator gives 0xff61.
  auto word = [&](std::size_t at, std::size_t count) {
    std::uint64_t m = 0;
    for (std::size_t k = 0; k < count; ++k)
      m |= std::uint64_t(static_cast<unsigned char>(bytes[at + k])) << (8 * k);
    return m;
  };
  // Whole words are absorbed with one round each, the 1 in SipHash-1-3. A text of seven bytes plus
  // the terminator fills exactly one word and leaves the tail empty.
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t m = word(i, 8);
    v3 ^= m, round(), v0 ^= m;
  }
  // The final word holds the zero to seven bytes left over, with the length modulo 256 in its top
  // byte. The length includes the terminator, so "a" counts as 2 and gives 0x020000000000ff61.
  const std::uint64_t last = word(i, n - i) | (std::uint64_t(n & 0xff) << 56);
  v3 ^= last, round(), v0 ^= last;
  // Marks the switch to finalization, whose three rounds are the 3 in SipHash-1-3. Leaving it out
  // would change the result for each input.
  v2 ^= 0xff;
  round(), round(), round();
  return v0 ^ v1 ^ v2 ^ v3;
}

TEST(ComputeJitter, MatchesAnIndependentSipHash) {
  struct Case {
    std::string_view id;
    std::chrono::seconds interval;
  };
  // The ids cover the ways a text can fill the words: with the terminator, "1234567" is exactly
  // one word, "12345678" is one word and a tail of one byte, and the long id's 32 bytes are four
  // words with no tail.
  for (const Case& c : std::vector<Case>{{"", 60s},
                                         {"a", 60s},
                                         {"0f1e2d3c", 600s},
                                         {"deadbeef", 7200s},
                                         {"1234567", 86400s},
                                         {"12345678", 3600s},
                                         {"a longer id of seventeen+ bytes", 1000s}}) {
    SCOPED_TRACE(c.id);
    const std::uint64_t h = reference_siphash13(c.id);
    // The jitter is the interval times a fraction from 0 to 0.0999, cut to whole seconds and
    // capped at 900 s. With h mod 1000 equal to 500, an interval of 600 s gives 30 s, while 86400
    // s would give 4320 s and is capped.
    const auto want =
        std::min(std::chrono::seconds(static_cast<std::int64_t>(static_cast<double>(c.interval.count()) *
                                                                static_cast<double>(h % 1000) / 10000.0)),
                 900s);
    EXPECT_EQ(compute_jitter(c.id, c.interval), want);
  }
}

TEST(ComputeJitter, FixedPerIdAndBounded) {
  EXPECT_EQ(compute_jitter("a", 60s), compute_jitter("a", 60s));
  // The largest fraction gives 60 × 999 / 10000 = 5.994, which is cut to 5.
  EXPECT_LE(compute_jitter("a", 60s), 5s);
  // A zero interval has no jitter, which the scheduler tests rely on to have tasks due at once.
  EXPECT_EQ(compute_jitter("a", 0s), 0s);
  EXPECT_LE(compute_jitter("deadbeef", 72h), 900s);
  // 72 h is 259200 s, so a remainder of 34 gives 881 s and 35 already gives 907 s, over the cap.
  // Six ids make it very unlikely that none reaches it.
  bool some_capped = false;
  for (const char* id : {"00000000", "11111111", "22222222", "33333333", "44444444", "55555555"})
    some_capped |= compute_jitter(id, 72h) == 900s;
  EXPECT_TRUE(some_capped);  // 72 h × (h mod 1000) / 10000 exceeds 900 s for all but tiny h
}

// Time moves only when a test advances the clock, and a due task fires only when the test calls
// tick, so the tests below can check exact seconds without waiting.
class Scheduler : public ::testing::Test {
 protected:
  std::shared_ptr<ids::ManualClock> clock = std::make_shared<ids::ManualClock>();
  std::shared_ptr<CronScheduler> scheduler;
  // Optional because the receiver exists only after SetUp, and because a test can reset it to drop
  // the receiving end.
  std::optional<rt::Receiver<ScheduledFire>> fires;

  void SetUp() override {
    auto [s, rx] = CronScheduler::create(clock);
    scheduler = std::move(s);
    fires.emplace(std::move(rx));
  }
  // Takes the waiting fires as the session does, telling the scheduler.
  std::vector<ScheduledFire> drain() {
    std::vector<ScheduledFire> out;
    while (auto f = fires->try_recv()) {
      // Taking a fire from the channel is not enough: until fire_taken is called the task counts
      // as still waiting and does not fire again. A false result means the task was cancelled in
      // the meantime, so its fire is discarded here.
      if (scheduler->fire_taken(f->task_id)) out.push_back(std::move(*f));
    }
    return out;
  }
  std::string create(std::string prompt, std::chrono::seconds interval, bool recurring = true) {
    auto id = scheduler->create_task(std::move(prompt), interval, recurring);
    EXPECT_TRUE(id.has_value());
    // A refusal is recorded as a failure, and the empty id lets the test run on without
    // dereferencing an error.
    return id.value_or("");
  }
};

TEST_F(Scheduler, FiresAfterIntervalPlusItsJitterAndKeepsTheOffset) {
  const std::string id = create("check", 60s);
  ASSERT_EQ(id.size(), 8u);
  // Ids are eight lowercase hexadecimal digits; npos means no other character was found.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The id is generated, so the expected delay has to be computed from it after the task is
  // created.
  const auto first = 60s + compute_jitter(id, 60s);

  // One second early the task must stay silent, and the listing still shows that second as
  // remaining.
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
  // The wait after a firing is again the interval plus the same jitter, since the jitter depends
  // on the id and the interval alone.
  EXPECT_EQ(listed[0].next_fire_in_secs, static_cast<std::uint64_t>(first.count()));

  clock->advance(first);
  scheduler->tick();
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(Scheduler, FirstFireFallsInItsWindow) {
  // Interval plus a jitter of at most a tenth of it: 60 to 66 s for 1 min.
  for (int i = 0; i < 8; ++i) {
    const std::string id = create("p", 60s);
    const auto first = 60s + compute_jitter(id, 60s);
    EXPECT_GE(first, 60s);
    EXPECT_LE(first, 66s);
    // The listing is sorted by id, so back() is the new task only because each pass cancels its
    // own before the next is created.
    EXPECT_EQ(scheduler->list_tasks().back().next_fire_in_secs, static_cast<std::uint64_t>(first.count()))
        << id;
    scheduler->cancel_task(id);
  }
}

// Zero intervals make both tasks due at every tick, so five ticks without a reader would queue ten
// fires if waiting ones were not merged.
TEST_F(Scheduler, MissedTicksCoalesceIntoOneFirePerTask) {
  const std::string a = create("a", 0s);
  const std::string b = create("b", 0s);
  for (int i = 0; i < 5; ++i) {  // the session is busy: nobody takes fires
    clock->advance(1s);
    scheduler->tick();
  }
  auto fired = drain();
  ASSERT_EQ(fired.size(), 2u);  // one per task, not one per tick
  // The count follows the fires sent, not the ticks at which the task was due.
  for (const auto& t : scheduler->list_tasks()) EXPECT_EQ(t.fire_count, 1u) << t.id;
  clock->advance(1s);
  scheduler->tick();  // taken: each may fire again
  EXPECT_EQ(drain().size(), 2u);
}

// The interval is checked before a task is stored: negative values and those above kMaxInterval
// are refused with an error text, even the largest value the type can hold.
TEST_F(Scheduler, IntervalsOutsideTheClocksRangeAreRefused) {
  for (std::chrono::seconds bad : {-1s, kMaxInterval + 1s, std::chrono::seconds::max()}) {
    auto refused = scheduler->create_task("p", bad, true);
    ASSERT_FALSE(refused) << bad.count();
    EXPECT_TRUE(refused.error().starts_with("invalid interval")) << refused.error();
  }
  // The limit itself is allowed. The list then holds this one task, which shows that the refused
  // ones left nothing behind.
  EXPECT_TRUE(scheduler->create_task("p", kMaxInterval, true));
  EXPECT_EQ(scheduler->list_tasks().size(), 1u);
}

TEST_F(Scheduler, OneShotGoesAfterItsFiringAndZeroIntervalFiresEveryTick) {
  const std::string once = create("once", 0s, false);
  const std::string always = create("always", 0s);
  // No time has passed since creation, yet both tasks fire: a zero interval is due immediately.
  scheduler->tick();
  auto fired = drain();
  EXPECT_EQ(fired.size(), 2u);
  auto listed = scheduler->list_tasks();
  // The one-shot task is gone after its firing, while the recurring one stays in the list.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, always);
  clock->advance(1s);
  scheduler->tick();
  EXPECT_EQ(drain(), (std::vector<ScheduledFire>{{always, "always"}}));
}

// A recurring task has a lifetime of 72 hours. The tick that reaches it still delivers a fire, and
// the task is then removed, so hour 71 leaves one task and hour 72 none.
TEST_F(Scheduler, RecurringTaskFiresLastAtSeventyTwoHours) {
  create("hourly", 0s);  // no jitter: it fires at every tick
  for (int hour = 1; hour <= 72; ++hour) {
    clock->advance(1h);
    scheduler->tick();
    // Draining on each pass is needed here; a fire left waiting would hold back the next one.
    ASSERT_EQ(drain().size(), 1u) << hour;
    // The firing at 72 hours is the last one.
    ASSERT_EQ(scheduler->list_tasks().size(), hour < 72 ? 1u : 0u) << hour;
  }
}

TEST_F(Scheduler, CancelAndTheFiftyTaskLimit) {
  std::vector<std::string> ids;
  // Fills the scheduler exactly to its limit, so the next creation has to be refused.
  for (int i = 0; i < 50; ++i) ids.push_back(create("p" + std::to_string(i), 1h));
  auto refused = scheduler->create_task("one more", 1h, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "maximum of 50 scheduled tasks reached; cancel one with /cron-cancel");

  // Seven of the eight digits do not match, even where they would point to a single task.
  EXPECT_FALSE(scheduler->cancel_task(ids[0].substr(0, 7)));  // exact ids only
  EXPECT_TRUE(scheduler->cancel_task(ids[0]));
  // Cancelling twice reports false the second time, as the task is no longer there.
  EXPECT_FALSE(scheduler->cancel_task(ids[0]));
  // A cancelled task gives its place back, so creation works again at once.
  EXPECT_TRUE(scheduler->create_task("one more", 1h, true));

  auto listed = scheduler->list_tasks();
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(), [](auto& a, auto& b) { return a.id < b.id; }));
}

TEST_F(Scheduler, ATaskCancelledWhileItsFireWaitsDoesNotRun) {
  const std::string cancelled = create("cancelled", 0s);
  const std::string kept = create("kept", 0s);
  scheduler->tick();  // both fires wait in the channel
  EXPECT_TRUE(scheduler->cancel_task(cancelled));
  // The cancelled task's fire is still in the channel; it is dropped when drain asks fire_taken
  // and gets false. The other task's fire passes through unaffected.
  EXPECT_EQ(drain(), (std::vector<ScheduledFire>{{kept, "kept"}}));
  // The kept task fires again; nothing of the cancelled one is left.
  clock->advance(1s);
  scheduler->tick();
  EXPECT_EQ(drain(), (std::vector<ScheduledFire>{{kept, "kept"}}));
}

// A session may end before its scheduler does, so a tick with no receiver has to go on as usual.
TEST_F(Scheduler, FiresAfterTheReceiverIsGoneAreDropped) {
  create("x", 0s);
  fires.reset();
  scheduler->tick();  // must not fail or wait
  // The firing is counted even though nobody can receive it.
  EXPECT_EQ(scheduler->list_tasks()[0].fire_count, 1u);
}

// The one test on the real clock: the ticker started on the runtime fires a
// due task within a few of its one-second ticks.
TEST(SchedulerTicker, FiresOnTheRuntime) {
  auto [scheduler, fires] = CronScheduler::create();
  scheduler->create_task("now", 0s, true);
  CronScheduler::start(scheduler);
  // Two layers come back: the outer one is empty if the ten seconds run out, the inner one if the
  // channel ends without a fire. Both are checked before the prompt is read.
  auto fired = rt::block_on(rt::timeout(10s, fires.recv()));
  ASSERT_TRUE(fired.has_value()) << "no fire within 10 s";
  ASSERT_TRUE(fired->has_value());
  EXPECT_EQ((*fired)->prompt, "now");
}

// A ticker asked for waits for the first task, so that a scheduler without
// one keeps no timer; a task already there starts it at once.
TEST(SchedulerTicker, StartsWithTheFirstTask) {
  auto [scheduler, fires] = CronScheduler::create();
  CronScheduler::start_when_scheduled(scheduler);
  // Asking for the ticker is not enough to start it; creating the first task below does that.
  EXPECT_FALSE(scheduler->ticking());
  scheduler->create_task("now", 0s, true);
  EXPECT_TRUE(scheduler->ticking());
  auto fired = rt::block_on(rt::timeout(10s, fires.recv()));
  ASSERT_TRUE(fired.has_value()) << "no fire within 10 s";
  ASSERT_TRUE(fired->has_value());
  EXPECT_EQ((*fired)->prompt, "now");

  // The opposite order: the task exists first, and creating it starts no ticker because none has
  // been asked for yet. The request then starts it, even though the task is not due for an hour.
  auto [waiting, unused] = CronScheduler::create();
  waiting->create_task("later", 1h, true);
  EXPECT_FALSE(waiting->ticking());
  CronScheduler::start_when_scheduled(waiting);
  EXPECT_TRUE(waiting->ticking());
}

// A scheduler made on demand has no channel until its first task; the
// receiving end is handed out once and gets the fires of the ticks.
TEST(SchedulerOnDemand, TheChannelComesWithTheFirstTask) {
  auto scheduler = CronScheduler::create_on_demand(std::make_shared<ids::ManualClock>());
  // Before the first task there is nothing to hand out, and asking early does not use up the one
  // handover checked below.
  EXPECT_FALSE(scheduler->take_receiver());
  scheduler->tick();  // nothing to fire, nowhere to send
  // Creating the task opens the channel. The receiver must be taken after this line.
  const std::string id = *scheduler->create_task("now", 0s, true);
  auto fires = scheduler->take_receiver();
  ASSERT_TRUE(fires);
  EXPECT_FALSE(scheduler->take_receiver());
  scheduler->tick();
  auto fire = fires->try_recv();
  ASSERT_TRUE(fire);
  EXPECT_EQ(*fire, (ScheduledFire{id, "now"}));
}

// The commands are run directly, without a registry, so blank or padded arguments reach them
// untrimmed. The context is left at its defaults, as the texts checked here come from the
// arguments and the scheduler.
TEST_F(Scheduler, CommandsTexts) {
  LoopCommand loop(scheduler);
  CronListCommand list(scheduler);
  CronCancelCommand cancel(scheduler);
  const commands::CommandContext ctx;

  // Blanks alone give the usage text and schedule nothing, which the empty list right after
  // confirms.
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
  // The task is stored by the command itself, so no action is left for the caller.
  EXPECT_EQ(scheduled.action, std::nullopt);

  const std::string long_prompt(70, 'x');
  loop.execute(long_prompt + " every 1h", ctx);
  const std::string listing = list.execute("", ctx).text;
  EXPECT_TRUE(listing.starts_with("Scheduled tasks (2):\n")) << listing;
  // Taken from the list read before the second task was added; it still holds because the clock
  // does not move in this test.
  const std::uint64_t in = tasks[0].next_fire_in_secs;
  // The entry is searched for anywhere in the listing, since ids are generated and the order of
  // the two tasks is not known. The ×0 is the number of firings so far.
  EXPECT_NE(listing.find("  [" + id + "] every 5m \u2014 fires in " + format_duration(in) +
                         " (\u00d70) \u2014 \"check the deployment status\""),
            std::string::npos)
      << listing;
  // A prompt of 70 characters is cut to 60 and followed by an ellipsis; the shorter prompt above
  // is shown in full.
  EXPECT_NE(listing.find("\"" + std::string(60, 'x') + "\u2026\""), std::string::npos) << listing;
  EXPECT_FALSE(listing.ends_with("\n"));

  // Blanks around the id are removed before the lookup, and the reply shows the bare id.
  EXPECT_EQ(cancel.execute(" " + id + " ", ctx).text, "Cancelled task [" + id + "]");
  EXPECT_EQ(cancel.execute(id, ctx).text,
            "No task found with ID [" + id + "]. Use /cron-list to see active tasks.");
}

}  // namespace
}  // namespace qavo::scheduler

namespace qavo::scheduler {
namespace {

// A session's twelve commands: each one's listing line and its fixed texts.
TEST(SessionCommands, EveryCommandsTexts) {
  // The three scheduler commands share one scheduler and join the nine built-ins of the registry.
  auto [scheduler, fires] = CronScheduler::create(std::make_shared<ids::ManualClock>());
  commands::CommandRegistry registry;
  registry.register_command(std::make_shared<LoopCommand>(scheduler));
  registry.register_command(std::make_shared<CronListCommand>(scheduler));
  registry.register_command(std::make_shared<CronCancelCommand>(scheduler));

  // Sorted by name although loop is registered first. The third field is the usage, left empty for
  // commands that take no arguments.
  const std::vector<commands::CommandInfo> listing{
      {"btw", "Ask a side question without affecting conversation history", "/btw <question>"},
      {"clear", "Clear conversation history", std::nullopt},
      {"compact", "Manually trigger context compaction", std::nullopt},
      {"cost", "Show token usage and estimated cost", std::nullopt},
      {"cron-cancel", "Cancel a scheduled task by ID", "/cron-cancel <task-id>"},
      {"cron-list", "List all scheduled recurring prompts", std::nullopt},
      {"help", "List available commands", std::nullopt},
      {"history", "Show conversation stats", std::nullopt},
      {"loop", "Schedule a recurring prompt at a given interval",
       "/loop [interval] <prompt> [every <interval>]"},
      {"mcp", "List connected MCP servers and their tools", std::nullopt},
      {"model", "Show or switch the current model", "/model [provider/model]"},
      {"tools", "List registered tools", std::nullopt},
  };
  EXPECT_EQ(registry.list_full(), listing);

  // Fields not named here keep their defaults, which is where the zero counts and the empty tool
  // and server listings in the table come from.
  const commands::CommandContext ctx{.session_id = "abc", .model = "openai/gpt-4o"};
  struct Case {
    std::string_view input;
    std::string text;
  };
  // In the help text a command's usage replaces its bare name, so /btw shows its argument and
  // /clear does not. Names stay case sensitive for added commands too, as /Loop shows.
  const std::vector<Case> cases{
      {"/help",
       "Available commands:\n"
       "\n  /btw <question> \u2014 Ask a side question without affecting conversation history"
       "\n  /clear \u2014 Clear conversation history"
       "\n  /compact \u2014 Manually trigger context compaction"
       "\n  /cost \u2014 Show token usage and estimated cost"
       "\n  /cron-cancel <task-id> \u2014 Cancel a scheduled task by ID"
       "\n  /cron-list \u2014 List all scheduled recurring prompts"
       "\n  /help \u2014 List available commands"
       "\n  /history \u2014 Show conversation stats"
       "\n  /loop [interval] <prompt> [every <interval>] \u2014 Schedule a recurring prompt at a given "
       "interval"
       "\n  /mcp \u2014 List connected MCP servers and their tools"
       "\n  /model [provider/model] \u2014 Show or switch the current model"
       "\n  /tools \u2014 List registered tools"},
      {"/btw", "Usage: /btw <question>\nExample: /btw what file was that error in?"},
      {"/compact", "Compacting context... (0 messages, 0 tokens)"},
      {"/cost", "Session: abc\nModel:   openai/gpt-4o\nTokens:  0\nCost:    $0.0000"},
      {"/model", "Current model: openai/gpt-4o"},
      {"/model x", "Usage: /model provider/model (e.g., /model anthropic/claude-sonnet-4-20250514)"},
      {"/clear", "Cleared 0 messages."},
      {"/history", "Messages: 0\nTokens:   0\nSession:  abc"},
      {"/tools", "No tools registered."},
      {"/mcp", "No MCP servers connected."},
      {"/loop",
       "Usage: /loop [interval] <prompt> [every <interval>]\n\nExamples:\n  /loop 5m check the deployment "
       "status\n"
       "  /loop monitor memory usage every 2h\n  /loop check the build   (defaults to every 10m)\n\n"
       "Supported units: s (seconds), m (minutes), h (hours), d (days)"},
      {"/cron-list", "No scheduled tasks. Use /loop to schedule a recurring prompt."},
      {"/cron-cancel", "Usage: /cron-cancel <task-id>\nUse /cron-list to see active task IDs."},
      {"/cron-cancel 0000", "No task found with ID [0000]. Use /cron-list to see active tasks."},
      {"/Loop", "Unknown command: /Loop\nType /help for available commands."},
  };
  // The cases share one registry and scheduler and run in order. None of them schedules a task, so
  // /cron-list still finds nothing; a case that did would change the answers after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto out = registry.dispatch(c.input, ctx);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->text, c.text);
  }
}

}  // namespace
}  // namespace qavo::scheduler
