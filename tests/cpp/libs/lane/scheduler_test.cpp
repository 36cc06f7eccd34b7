// The queue end to end: submission, priority order across lanes, one start
// per cycle, concurrency limits, rate limits, retries into the dead-letter
// queue, time-outs, storage records and the statistics. Cycles are driven
// one by one with schedule_next where the order matters; the clock of
// creation times, limits and boosts is a driven one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "lane_test_support.hpp"
#include "libs/lane/manager.hpp"
#include "libs/lane/telemetry.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/capture.hpp"
#include "support/temp_dir.hpp"

namespace qavo::lane {
namespace {

using fixture::Probe;
using fixture::ScriptedCommand;
using Step = ScriptedCommand::Step;
using std::chrono::milliseconds;
using std::chrono::seconds;

// No retries, so a command in such a lane has one attempt and its first error is final.
LaneConfig lane_config(std::uint32_t max_concurrency = 4) {
  LaneConfig c;
  c.max_concurrency = max_concurrency;
  c.retry_policy = {0, milliseconds(0), milliseconds(0), 1.0};
  return c;
}

// The delays are 1, 2 and 4 ms, then 5 ms at the cap, so the retry tests hardly wait. A command
// gets max_retries + 1 attempts.
LaneConfig retrying(std::uint32_t max_retries) {
  LaneConfig c = lane_config();
  c.retry_policy = {max_retries, milliseconds(1), milliseconds(5), 2.0};
  return c;
}

// For submissions the test expects to be accepted, since the receiver is taken out of the result
// in any case. A test of a refusal calls m.submit itself.
ResultReceiver submit(const QueueManager& m, std::string lane, std::unique_ptr<Command> command) {
  auto rx = rt::block_on(m.submit(std::move(lane), std::move(command)));
  EXPECT_TRUE(rx) << (rx ? "" : rx.error().message());
  return std::move(*rx);
}

// The command's one outcome, waited for at most a few seconds.
CommandResult outcome(const ResultReceiver& rx) {
  // Three results are nested here: the time limit, the channel and the command's own outcome. The
  // first two throw, which ends a test that would otherwise hang; a failed command is returned for
  // the test to examine.
  auto got = rt::block_on(rt::timeout(seconds(5), rx.recv()));
  if (!got) throw std::runtime_error("no outcome in time");
  if (!*got) throw std::runtime_error("result channel closed");
  return std::move(**got);
}

// Receives until an event with this key arrived (at most a few seconds).
void wait_for(const rt::BroadcastReceiver<LaneEvent>& events, const char* key) {
  for (;;) {
    // The five seconds apply to each receive, so other events arriving in between extend the wait.
    // Events up to and including the match are consumed, and a later drain starts after it.
    auto got = rt::block_on(rt::timeout(seconds(5), events.recv()));
    if (!got) throw std::runtime_error(std::string("no event ") + key);
    // An error from the receiver, such as a lag, is passed over and the loop receives again.
    if (*got && (*got)->key == key) return;
  }
}

// Runs one scheduling cycle on the calling thread. True means that a command was started; every
// other result reads as false.
bool cycle(const QueueManager& m) { return rt::block_on(m.queue()->schedule_next()) == Cycle::Started; }

// The lane of each start, in the order in which the starts were announced.
std::vector<std::string> started_lanes(const std::vector<LaneEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.key == events::kStarted) out.push_back(fixture::text_of(e, "lane_id"));
  }
  return out;
}

TEST(Scheduler, PriorityOrderAcrossLanesForCommandsSubmittedBeforeStart) {
  for (auto pacing : {SchedulerPacing::OnWork, SchedulerPacing::Fixed}) {
    SCOPED_TRACE(pacing == SchedulerPacing::OnWork ? "on work" : "fixed");
    EventEmitter emitter(64);
    // Subscribed before anything is submitted, so that no start is missed.
    auto events = emitter.subscribe();
    auto m = rt::block_on(QueueManagerBuilder(emitter)
                              .with_lane("low", lane_config(), 5)
                              .with_lane("mid", lane_config(), 2)
                              .with_lane("high", lane_config(), 1)
                              .with_pacing(pacing)
                              .build());
    auto probe = std::make_shared<Probe>();
    std::vector<ResultReceiver> rxs;
    // Lower numbers go first, so the lanes rank high, mid, low. The submission order is
    // deliberately unlike the expected one, and plain first-in, first-out would fail the check.
    for (const char* lane : {"low", "mid", "high", "high", "low"})
      rxs.push_back(submit(m, lane, ScriptedCommand::make({Step::Succeed}, probe, lane)));
    EXPECT_EQ(probe->attempts, 0);  // nothing runs before start
    m.start();
    for (auto& rx : rxs) ASSERT_TRUE(outcome(rx));
    // Priority first, then submission order within a lane.
    EXPECT_EQ(started_lanes(fixture::drain(events)),
              (std::vector<std::string>{"high", "high", "mid", "low", "low"}));
  }
}

TEST(Scheduler, OneStartPerCycleAndAFullLaneDoesNotHoldBackOthers) {
  EventEmitter emitter(64);
  auto m = rt::block_on(QueueManagerBuilder(emitter)
                            .with_lane("busy", lane_config(1), 1)
                            .with_lane("wide", lane_config(3), 2)
                            .build());
  auto probe = std::make_shared<Probe>();
  std::vector<ResultReceiver> rxs;
  // Wait commands hold their places until the gate opens, so the active counts stay still while
  // they are checked.
  rxs.push_back(submit(m, "busy", ScriptedCommand::make({Step::Wait}, probe)));
  rxs.push_back(submit(m, "busy", ScriptedCommand::make({Step::Wait}, probe)));
  for (int i = 0; i < 4; ++i) rxs.push_back(submit(m, "wide", ScriptedCommand::make({Step::Wait}, probe)));

  // Both lanes have work. The cycle takes busy because its priority 1 ranks before 2, and leaves
  // wide untouched although it has room.
  EXPECT_TRUE(cycle(m));
  auto stats = rt::block_on(m.stats());
  EXPECT_EQ(stats.lanes["busy"].active, 1u);
  EXPECT_EQ(stats.total_active, 1u);  // exactly one start in the cycle

  // busy is at its limit; wide, behind it, gets the next cycles up to its own.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(cycle(m));
  // One busy and three wide commands are running, so both lanes are full. One command is left
  // pending in each, and a further cycle starts nothing.
  EXPECT_FALSE(cycle(m));
  stats = rt::block_on(m.stats());
  EXPECT_EQ(stats.lanes["busy"].active, 1u);
  EXPECT_EQ(stats.lanes["busy"].pending, 1u);
  EXPECT_EQ(stats.lanes["wide"].active, 3u);
  EXPECT_EQ(stats.lanes["wide"].pending, 1u);
  EXPECT_EQ(stats.total_pending, 2u);
  EXPECT_EQ(stats.dead_letter_count, 0u);  // no dead-letter queue at all

  // The gate stays open once cancelled, so the two commands still pending will pass it too. The
  // scheduler started next picks them up.
  probe->gate.cancel();
  m.start();
  for (auto& rx : rxs) ASSERT_TRUE(outcome(rx));
  // The lane limits add up to 1 + 3 = 4, so no more attempts than that may ever overlap.
  EXPECT_LE(probe->most_running, 4);
}

TEST(Scheduler, ZeroMaxConcurrencyIsRaisedToOneWithAWarning) {
  // Set up before the build, since the warning is logged while the lanes are being built.
  trace::CaptureSink logs;
  auto m = rt::block_on(QueueManagerBuilder(EventEmitter(8)).with_lane("zero", lane_config(0), 1).build());
  ASSERT_EQ(logs.find("Lane 'zero' has max_concurrency 0 and would never start a command; using 1").size(),
            1u);
  auto probe = std::make_shared<Probe>();
  auto a = submit(m, "zero", ScriptedCommand::make({Step::Wait}, probe));
  auto b = submit(m, "zero", ScriptedCommand::make({Step::Wait}, probe));
  // The first command waits at the gate and keeps the only place, so the next cycle cannot start
  // the second.
  EXPECT_TRUE(cycle(m));
  EXPECT_FALSE(cycle(m));  // one at a time
  // The statistics show the raised limit, not the configured zero.
  EXPECT_EQ(rt::block_on(m.stats()).lanes["zero"].max_concurrency, 1u);
  probe->gate.cancel();
  m.start();
  ASSERT_TRUE(outcome(a));
  ASSERT_TRUE(outcome(b));
}

TEST(Scheduler, RateLimitSpendsPermitsOnlyOnStarts) {
  auto clock = std::make_shared<ids::ManualClock>();
  // With room for eight at once, only the rate limit can hold back the three commands below.
  LaneConfig limited = lane_config(8);
  limited.rate_limit = LaneRateLimitConfig{2, seconds(60)};  // one token per 30 s
  auto m = rt::block_on(
      QueueManagerBuilder(EventEmitter(8)).with_lane("generate", limited, 1).with_clock(clock).build());

  // Idle cycles reach the lane and must not drain its bucket.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(cycle(m));

  auto probe = std::make_shared<Probe>();
  std::vector<ResultReceiver> rxs;
  for (int i = 0; i < 3; ++i)
    rxs.push_back(submit(m, "generate", ScriptedCommand::make({Step::Succeed}, probe)));
  EXPECT_TRUE(cycle(m));
  EXPECT_TRUE(cycle(m));   // the burst of two
  EXPECT_FALSE(cycle(m));  // then the bucket is empty
  // Two tokens in 60 s make one in 30 s, exactly enough for the third command.
  clock->advance(seconds(30));
  EXPECT_TRUE(cycle(m));
  for (auto& rx : rxs) ASSERT_TRUE(outcome(rx));
}

TEST(Scheduler, BoostMovesAWaitingLaneAhead) {
  auto clock = std::make_shared<ids::ManualClock>();
  auto m = rt::block_on(
      QueueManagerBuilder(EventEmitter(8))
          .with_lane("first", lane_config(8), 2)
          .with_lane("boosted",
                     lane_config(8).with_priority_boost(PriorityBoostConfig::standard(seconds(300))), 3)
          .with_clock(clock)
          .build());
  auto probe = std::make_shared<Probe>();
  // The emitter was handed over as a temporary, so the subscription goes through the queue. It
  // exists before the first cycle and sees both starts.
  auto events = m.queue()->events().subscribe();
  auto waiting = submit(m, "boosted", ScriptedCommand::make({Step::Succeed}, probe));
  clock->advance(seconds(150));  // boost 2: priority 3 becomes 1, ahead of 2
  // By base priority this command would win, 2 against 3, and it has not waited at all. Only the
  // boost can put the other lane first.
  auto fresh = submit(m, "first", ScriptedCommand::make({Step::Succeed}, probe));
  // Each cycle starts one command, so the order of the start events is the order in which the
  // scheduler chose.
  EXPECT_TRUE(cycle(m));
  EXPECT_TRUE(cycle(m));
  ASSERT_TRUE(outcome(waiting));
  ASSERT_TRUE(outcome(fresh));
  EXPECT_EQ(started_lanes(fixture::drain(events)), (std::vector<std::string>{"boosted", "first"}));
}

TEST(Scheduler, RetriesThenDeadLetterWithTheAttemptCount) {
  EventEmitter emitter(64);
  auto events = emitter.subscribe();
  auto m =
      rt::block_on(QueueManagerBuilder(emitter).with_lane("execute", retrying(3), 1).with_dlq(10).build());
  m.start();
  auto probe = std::make_shared<Probe>();
  // The single Fail step repeats for every attempt. Three retries after the first run make four
  // attempts, and each error carries its own number.
  auto rx = submit(m, "execute", ScriptedCommand::make({Step::Fail}, probe, "bash"));
  auto result = outcome(rx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), LaneError::command_error("attempt 4 failed"));  // the last error itself
  EXPECT_EQ(probe->attempts, 4);

  const auto got = fixture::drain(events);
  // Four starts with a retry between each two, then the dead letter, then the failure. The events
  // are drained as soon as the outcome is in, so the check also needs the final event to be
  // emitted before the outcome is delivered.
  EXPECT_EQ(fixture::keys(got),
            (std::vector<std::string>{events::kSubmitted, events::kStarted, events::kRetry, events::kStarted,
                                      events::kRetry, events::kStarted, events::kRetry, events::kStarted,
                                      events::kDeadLettered, events::kFailed}));
  std::vector<std::uint64_t> attempts;
  for (const auto& e : got) {
    // A retry event carries the number of the attempt that has just failed, so the fourth failure,
    // which is final, adds no entry.
    if (e.key == events::kRetry) attempts.push_back(e.get("attempt")->get<std::uint64_t>());
  }
  EXPECT_EQ(attempts, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(fixture::text_of(got.back(), "error"), "Command execution error: attempt 4 failed");
  // got[1] is the first start. The later events must repeat its id, which shows that a retry keeps
  // the command's identity; the submission event is left out of the comparison.
  const std::string id = fixture::text_of(got[1], "command_id");
  EXPECT_EQ(id.size(), 36u);
  for (const auto& e : got) {
    if (e.key != events::kSubmitted) {
      EXPECT_EQ(fixture::text_of(e, "command_id"), id) << e.key;
    }
  }

  // The letter holds the error as text and counts all attempts, 4 here, not the 3 retries.
  auto letters = m.queue()->dead_letters()->list();
  ASSERT_EQ(letters.size(), 1u);
  EXPECT_EQ(letters[0].command_id, id);
  EXPECT_EQ(letters[0].command_type, "bash");
  EXPECT_EQ(letters[0].lane_id, "execute");
  EXPECT_EQ(letters[0].error, "Command execution error: attempt 4 failed");
  EXPECT_EQ(letters[0].attempts, 4u);
  EXPECT_EQ(rt::block_on(m.stats()).dead_letter_count, 1u);
}

TEST(Scheduler, NoRetriesMeansTheFirstFailureIsFinal) {
  auto m =
      rt::block_on(QueueManagerBuilder(EventEmitter(8)).with_lane("l", retrying(0), 1).with_dlq(10).build());
  m.start();
  auto probe = std::make_shared<Probe>();
  // The second step would succeed, so a retry made by mistake would turn the expected failure into
  // a success.
  auto rx = submit(m, "l", ScriptedCommand::make({Step::Fail, Step::Succeed}, probe));
  EXPECT_FALSE(outcome(rx));
  EXPECT_EQ(probe->attempts, 1);
  EXPECT_EQ(m.queue()->dead_letters()->list().at(0).attempts, 1u);
}

TEST(Scheduler, TimedOutAttemptsEndBeforeTheirRetryAndTheLastIsATimeout) {
  EventEmitter emitter(64);
  auto events = emitter.subscribe();
  LaneConfig config = retrying(2);
  // Shorter than the 30 ms a Hang attempt needs to wind down. With retry delays of 1 and 2 ms, a
  // scheduler that did not wait for the old attempt would start the next one beside it and
  // most_running would reach 2.
  config.timeout = milliseconds(20);
  auto m = rt::block_on(QueueManagerBuilder(emitter).with_lane("execute", config, 1).with_dlq(10).build());
  m.start();
  auto probe = std::make_shared<Probe>();
  auto rx = submit(m, "execute", ScriptedCommand::make({Step::Hang}, probe));
  auto result = outcome(rx);
  ASSERT_FALSE(result);
  // The attempt itself ends with the error "hung" after winding down; what the caller gets is the
  // lane's time-out instead.
  EXPECT_EQ(result.error().message(), "Command timed out after 20ms");
  // Two retries after the first run.
  EXPECT_EQ(probe->attempts, 3);
  EXPECT_EQ(probe->cancelled, 3);     // every attempt was cancelled...
  EXPECT_EQ(probe->wound_down, 3);    // ...wound down...
  EXPECT_EQ(probe->most_running, 1);  // ...before the next one began
  const auto got = fixture::drain(events);
  EXPECT_EQ(got.back().key, events::kTimeout);
  EXPECT_EQ(fixture::text_of(got.back(), "error"), "Command timed out after 20ms");
  EXPECT_EQ(m.queue()->dead_letters()->list().at(0).error, "Command timed out after 20ms");
}

// A command that may have had its effect in a failed attempt is never run
// again, whatever the lane's policy; a timed-out attempt still winds down.
TEST(Scheduler, ACommandThatIsNotRetryableHasOneAttempt) {
  for (const auto step : {ScriptedCommand::Step::Fail, ScriptedCommand::Step::Hang}) {
    SCOPED_TRACE(static_cast<int>(step));
    EventEmitter emitter(64);
    auto events = emitter.subscribe();
    LaneConfig config = retrying(3);
    config.timeout = milliseconds(20);
    auto m = rt::block_on(QueueManagerBuilder(emitter).with_lane("execute", config, 1).with_dlq(10).build());
    m.start();
    auto probe = std::make_shared<Probe>();
    // The lane would allow three retries and the second step would succeed, so only the command's
    // own flag keeps this at one failed attempt.
    auto command = ScriptedCommand::make({step, ScriptedCommand::Step::Succeed}, probe);
    // Set before the move below, because the queue owns the command from then on.
    command->may_retry = false;
    auto rx = submit(m, "execute", std::move(command));
    ASSERT_FALSE(outcome(rx));
    EXPECT_EQ(probe->attempts, 1);
    // Holds for both steps: a Fail attempt is never cancelled, so both counts are 0, and a Hang
    // attempt brings both to 1.
    EXPECT_EQ(probe->wound_down, probe->cancelled.load());
    const auto got = fixture::keys(fixture::drain(events));
    EXPECT_EQ(std::count(got.begin(), got.end(), std::string(events::kRetry)), 0);
    EXPECT_EQ(m.queue()->dead_letters()->list().at(0).attempts, 1u);
  }
}

TEST(Scheduler, ATimeoutTheCommandReturnsIsReportedAsATimeout) {
  EventEmitter emitter(16);
  auto events = emitter.subscribe();
  auto m = rt::block_on(QueueManagerBuilder(emitter).with_lane("l", lane_config(), 1).build());
  m.start();
  // This step returns its error at once and does not wait five seconds. The kind of error decides
  // the final event, so kTimeout is expected and not kFailed.
  auto rx = submit(m, "l", ScriptedCommand::make({Step::ReturnTimeout}, std::make_shared<Probe>()));
  EXPECT_EQ(outcome(rx).error(), LaneError::timeout(seconds(5)));
  const auto got = fixture::drain(events);
  EXPECT_EQ(fixture::keys(got),
            (std::vector<std::string>{events::kSubmitted, events::kStarted, events::kTimeout}));
}

TEST(Scheduler, ARetriedCommandGoesBehindCommandsSubmittedDuringItsDelay) {
  EventEmitter emitter(64);
  // One command at a time, so the order of the starts is the order of the queue.
  auto events = emitter.subscribe();
  LaneConfig config = lane_config(1);
  config.retry_policy = {1, milliseconds(500), seconds(1), 1.0};  // room to submit behind it
  auto m = rt::block_on(QueueManagerBuilder(emitter).with_lane("l", config, 1).build());
  m.start();
  auto a = submit(m, "l", ScriptedCommand::make({Step::Fail, Step::Succeed}, std::make_shared<Probe>(), "a"));
  // By now a has failed once and its delay is running, so b is submitted while a is out of the
  // queue. The wait also consumes a's first start, which is why the list below begins with b.
  wait_for(events, events::kRetry);
  auto b = submit(m, "l", ScriptedCommand::make({Step::Succeed}, std::make_shared<Probe>(), "b"));
  ASSERT_TRUE(outcome(a));
  ASSERT_TRUE(outcome(b));
  std::vector<std::string> order;
  for (const auto& e : fixture::drain(events)) {
    if (e.key == events::kStarted) order.push_back(fixture::text_of(e, "command_type"));
  }
  // The second entry is a's retry, which becomes due only after b has been queued.
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));
}

TEST(Queue, SubmitRefusalsAndTheirTelemetry) {
  struct Counting final : TelemetryInstruments {
    void submitted(std::string_view) override { ++submitted_count; }
    void completed(std::string_view, double seconds) override {
      ++completed_count;
      EXPECT_GE(seconds, 0.0);
    }
    void failed(std::string_view) override { ++failed_count; }
    std::atomic<int> submitted_count{0}, completed_count{0}, failed_count{0};
  };
  // The cell is filled once per process; a repeated run finds it filled.
  static const auto counting = std::make_shared<Counting>();
  (void)install_telemetry(counting);
  // A second installation is refused and the first object goes on counting.
  EXPECT_FALSE(install_telemetry(std::make_shared<Counting>()));
  // The counts outlive a run, so the checks below compare against these starting values and not
  // against zero.
  const int submitted = counting->submitted_count;
  const int completed = counting->completed_count;

  EventEmitter emitter(8);
  auto events = emitter.subscribe();
  auto m = rt::block_on(QueueManagerBuilder(emitter).with_lane("query", lane_config(), 1).build());
  // The lane is called "query". The capital letter makes this an unknown id, since lane ids are
  // matched with their case.
  auto refused =
      rt::block_on(m.submit("Query", ScriptedCommand::make({Step::Succeed}, std::make_shared<Probe>())));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), LaneError::lane_not_found("Query"));  // the id as passed
  EXPECT_EQ(refused.error().message(), "Lane not found: Query");
  // A refusal leaves no trace in the queue: no event, and nothing pending.
  EXPECT_TRUE(fixture::drain(events).empty());
  EXPECT_EQ(rt::block_on(m.stats()).total_pending, 0u);
  EXPECT_EQ(counting->submitted_count, submitted + 1);  // counted although refused

  m.start();
  auto rx = submit(m, "query", ScriptedCommand::make({Step::Succeed}, std::make_shared<Probe>()));
  ASSERT_TRUE(outcome(rx));
  EXPECT_EQ(counting->submitted_count, submitted + 2);
  // Read right after the outcome arrives, so the completion must be counted before the outcome is
  // delivered. The refused command is not among the completed ones.
  EXPECT_EQ(counting->completed_count, completed + 1);
}

TEST(Queue, StoredRecordLivesWhileTheCommandIsQueued) {
  testing::TempDir tmp;
  auto storage = rt::block_on(LocalStorage::open(tmp.path()));
  ASSERT_TRUE(storage);
  auto m = rt::block_on(QueueManagerBuilder(EventEmitter(8))
                            .with_lane("execute", lane_config(), 1)
                            .with_storage(*storage)
                            .build());
  auto probe = std::make_shared<Probe>();
  // The manager has not been started, so the command stays queued and its record can be read in
  // peace.
  auto rx = submit(m, "execute", ScriptedCommand::make({Step::Succeed}, probe, "bash"));
  auto records = rt::block_on((*storage)->load_commands());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].command_type, "bash");
  EXPECT_EQ((*records)[0].lane_id, "execute");
  EXPECT_EQ((*records)[0].payload, json::Value::object());
  // No attempt has run yet, so there is neither a retry count nor a time of a last attempt.
  EXPECT_EQ((*records)[0].retry_count, 0u);
  EXPECT_FALSE((*records)[0].last_attempt_at);

  // A single cycle is enough to run the command; the background scheduler is not needed.
  EXPECT_TRUE(cycle(m));
  ASSERT_TRUE(outcome(rx));
  EXPECT_EQ(tmp.read("commands.json"), "[]");  // removed before the value was sent
}

// A storage whose every write fails.
class BrokenStorage final : public Storage {
 public:
  // Saving and removing fail, while the two loads succeed with empty lists, so a reader sees an
  // empty store and only the writes are put to the test. clear_all is the exception among the
  // changing calls and reports success.
  rt::Task<StorageStatus> save_command(StoredCommand) override { co_return fail(); }
  rt::Task<std::expected<std::vector<StoredCommand>, LaneError>> load_commands() override {
    co_return std::vector<StoredCommand>{};
  }
  rt::Task<StorageStatus> remove_command(std::string) override { co_return fail(); }
  rt::Task<StorageStatus> save_dead_letter(StoredDeadLetter) override { co_return fail(); }
  rt::Task<std::expected<std::vector<StoredDeadLetter>, LaneError>> load_dead_letters() override {
    co_return std::vector<StoredDeadLetter>{};
  }
  rt::Task<StorageStatus> clear_dead_letters() override { co_return fail(); }
  rt::Task<StorageStatus> clear_all() override { co_return StorageStatus{}; }

 private:
  static StorageStatus fail() { return std::unexpected(LaneError::other("disk full")); }
};

TEST(Queue, FailingStorageDoesNotStopCommands) {
  auto m = rt::block_on(QueueManagerBuilder(EventEmitter(8))
                            .with_lane("execute", retrying(1), 1)
                            .with_storage(std::make_shared<BrokenStorage>())
                            .with_dlq(4)
                            .build());
  m.start();
  auto ok = submit(m, "execute", ScriptedCommand::make({Step::Succeed}, std::make_shared<Probe>()));
  // Fails twice, the retry included, and then becomes a dead letter, so this command also meets
  // the failing save of dead letters.
  auto bad = submit(m, "execute", ScriptedCommand::make({Step::Fail}, std::make_shared<Probe>()));
  // The value of attempt 1 arrives although the record could be neither saved nor removed, so a
  // storage error does not cost the command an attempt.
  EXPECT_EQ(*outcome(ok), (json::Value{{"attempt", 1}}));
  EXPECT_FALSE(outcome(bad));
}

TEST(Queue, DroppedReceiverDoesNotStopTheCommand) {
  // One at a time, so the first has ended when the second's outcome arrives.
  auto m = rt::block_on(QueueManagerBuilder(EventEmitter(8)).with_lane("l", lane_config(1), 1).build());
  auto probe = std::make_shared<Probe>();
  { auto dropped = submit(m, "l", ScriptedCommand::make({Step::Succeed}, probe)); }
  auto kept = submit(m, "l", ScriptedCommand::make({Step::Succeed}, probe));
  // Started only now, when the first receiver is already gone, so the first command has nobody to
  // deliver its result to.
  m.start();
  ASSERT_TRUE(outcome(kept));
  // Both commands ran once. The lane takes them in submission order, so the first attempt belongs
  // to the command without a receiver.
  EXPECT_EQ(probe->attempts, 2);
}

}  // namespace
}  // namespace qavo::lane
