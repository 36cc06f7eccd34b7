// Lanes handed to the host: external tasks registered, announced, listed,
// answered, timed out and retried; hybrid lanes that announce and run.
#include <gtest/gtest.h>

#include "queue_fixture.hpp"

namespace qavo::testing {
namespace {

using namespace std::chrono_literals;
using Event = protocol::AgentEvent;
using session_lane_queue::SessionLane;
using session_lane_queue::TaskHandlerMode;

// A started queue whose Execute lane is handled as `mode` with `timeout_ms`.
BuiltQueue queue_with(TaskHandlerMode mode, std::uint64_t timeout_ms) {
  auto built = build_queue();
  // The queue is already running here, which is fine because nothing has been submitted yet: a
  // command takes the handler in force when it is submitted, so only later submissions see this
  // one.
  rt::block_on(built.queue->set_lane_handler(SessionLane::Execute, {mode, timeout_ms}));
  return built;
}

std::unique_ptr<session_lane_queue::SessionCommand> edit_command(
    std::shared_ptr<Attempts> attempts = nullptr) {
  return std::make_unique<ScriptedSessionCommand>("own value", 0, std::move(attempts), "edit",
                                                  json::Value{{"path", "a.txt"}});
}

// The event as `Kind`; a failure when there is none or it is of another kind.
template <class Kind>
Kind task_event_as(const std::optional<Event>& e) {
  // An empty optional and an event of another kind both end as null here. The failure is recorded
  // without throwing, and a default Kind is returned, so the caller's own comparisons go on
  // without touching a null pointer.
  const Kind* kind = e ? std::get_if<Kind>(&e->kind) : nullptr;
  EXPECT_TRUE(kind != nullptr);
  return kind ? *kind : Kind{};
}
Event::ExternalTaskPending pending_of(const std::optional<Event>& e) {
  return task_event_as<Event::ExternalTaskPending>(e);
}
Event::ExternalTaskCompleted completed_of(const std::optional<Event>& e) {
  return task_event_as<Event::ExternalTaskCompleted>(e);
}

TEST(ExternalTasks, TheHostTakesTheTaskAndItsAnswerIsTheOutcome) {
  auto built = queue_with(TaskHandlerMode::External, 5000);
  // Subscribed before the submission, so the announcement cannot go out while nobody listens.
  const auto events = built.queue->subscribe();
  auto attempts = std::make_shared<Attempts>();
  auto rx = rt::block_on(built.queue->submit(SessionLane::Execute, edit_command(attempts)));

  const auto pending = pending_of(next_event(events));
  // The id is the session id "s" joined to the command's number, which starts at 1.
  EXPECT_EQ(pending.task_id, "s-1");
  EXPECT_EQ(pending.session_id, "s");
  EXPECT_EQ(pending.lane, SessionLane::Execute);
  EXPECT_EQ(pending.command_type, "edit");
  EXPECT_EQ(pending.payload, (json::Value{{"path", "a.txt"}}));
  EXPECT_EQ(pending.timeout_ms, 5000u);

  const auto listed = rt::block_on(built.queue->pending_external_tasks());
  ASSERT_EQ(listed.size(), 1u);
  // The whole string is compared, so the order of the keys matters as well as their values. The
  // remaining time is not part of the written form and is checked on its own below.
  EXPECT_EQ(json::dump(json::Ordered(listed[0])),
            R"({"task_id":"s-1","session_id":"s","lane":"Execute","command_type":"edit",)"
            R"("payload":{"path":"a.txt"},"timeout_ms":5000})");
  EXPECT_LE(listed[0].remaining_ms(), 5000u);
  EXPECT_GT(listed[0].remaining_ms(), 0u);
  const auto stats = rt::block_on(built.queue->stats());
  EXPECT_EQ(stats.external_pending, 1u);
  EXPECT_EQ(stats.total_active, 1u);  // running in the library's view

  const json::Value answer = {{"done", true}};
  // The three fields are success, the value handed to the submitter, and an optional error text.
  EXPECT_TRUE(rt::block_on(built.queue->complete_external_task("s-1", {true, answer, {}})));
  const auto completed = completed_of(next_event(events));
  EXPECT_EQ(completed.task_id, "s-1");
  EXPECT_EQ(completed.session_id, "s");
  EXPECT_TRUE(completed.success);
  EXPECT_EQ(outcome_of(std::move(rx)), answer);
  EXPECT_EQ(attempts->count, 0);  // the queue never ran it
  // The first answer removed the task, so a second one finds nothing under that id and is refused.
  EXPECT_FALSE(rt::block_on(built.queue->complete_external_task("s-1", {true, answer, {}})));
  EXPECT_TRUE(rt::block_on(built.queue->pending_external_tasks()).empty());
}

TEST(ExternalTasks, AFailedAnswerIsRetriedUnderTheSameIdAndFinallyReported) {
  auto built = queue_with(TaskHandlerMode::External, 5000);
  const auto events = built.queue->subscribe();
  auto rx = rt::block_on(built.queue->submit(SessionLane::Execute, edit_command()));
  // Four rounds are the first attempt and three retries. Each round waits for the announcement
  // before it answers, because an answer sent before the retry has registered its task would be
  // refused.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(pending_of(next_event(events)).task_id, "s-1");
    // With no error text from the host, the outcome carries the general "External task failed".
    EXPECT_TRUE(rt::block_on(built.queue->complete_external_task("s-1", {false, nullptr, std::nullopt})));
    EXPECT_FALSE(completed_of(next_event(events)).success);
  }
  const auto outcome = outcome_of(std::move(rx));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "Command execution error: External task failed");

  // The host's own text is carried.
  auto second = rt::block_on(built.queue->submit(SessionLane::Execute, edit_command()));
  // Four attempts of the first command used up just one id, so the second command is number 2.
  EXPECT_EQ(pending_of(next_event(events)).task_id, "s-2");
  // Switched while the first attempt of s-2 is still unanswered. Its retries must stay external
  // all the same, or the announcements awaited below would not come.
  rt::block_on(built.queue->set_lane_handler(SessionLane::Execute, {TaskHandlerMode::Internal, 60000}));
  for (int attempt = 1; attempt <= 4; ++attempt) {
    // The first announcement was already taken above, before the switch.
    if (attempt > 1) {
      EXPECT_EQ(pending_of(next_event(events)).task_id, "s-2");  // the mode of its submission
    }
    EXPECT_TRUE(rt::block_on(built.queue->complete_external_task("s-2", {false, nullptr, "disk full"})));
    (void)next_event(events);
  }
  EXPECT_EQ(outcome_of(std::move(second)).error().message, "Command execution error: disk full");
}

TEST(ExternalTasks, WithoutAHostEachAttemptTimesOutAndTheTaskIsGone) {
  // Nobody answers, so each of the four attempts waits out 40 ms. With the lane's retry delays of
  // 100, 200 and 400 ms the outcome takes a little under a second, well within the fixture's
  // ten-second limit.
  auto built = queue_with(TaskHandlerMode::External, 40);
  const auto events = built.queue->subscribe();
  auto rx = rt::block_on(built.queue->submit(SessionLane::Execute, edit_command()));
  // Four announcements in a row also show that no completion is published between the attempts.
  for (int attempt = 1; attempt <= 4; ++attempt) EXPECT_EQ(pending_of(next_event(events)).task_id, "s-1");
  const auto outcome = outcome_of(std::move(rx));
  ASSERT_FALSE(outcome);
  // The 40 is the handler's time-out, as the default settings put none on the lane. Unlike a
  // failed answer, a time-out has no "Command execution error" prefix.
  EXPECT_EQ(outcome.error().message, "Command timed out after 40ms");
  EXPECT_TRUE(rt::block_on(built.queue->pending_external_tasks()).empty());
  // An answer that comes after the last time-out is refused, as the task is no longer registered.
  EXPECT_FALSE(rt::block_on(built.queue->complete_external_task("s-1", {true, 1, {}})));
  EXPECT_FALSE(events.try_recv());  // no completion was published

  // A handler time-out beyond the clock never ends the wait.
  rt::block_on(built.queue->set_lane_handler(SessionLane::Execute, {TaskHandlerMode::External, UINT64_MAX}));
  auto unbounded = rt::block_on(built.queue->submit(SessionLane::Execute, edit_command()));
  EXPECT_EQ(pending_of(next_event(events)).task_id, "s-2");
  // Up to a minute may have passed since the submission. The remaining time must still be close to
  // the full 64-bit value, which it would not be if the time-out had wrapped or been cut to what
  // the clock can hold.
  EXPECT_GT(rt::block_on(built.queue->pending_external_tasks()).at(0).remaining_ms(), UINT64_MAX - 60000);
  EXPECT_TRUE(rt::block_on(built.queue->complete_external_task("s-2", {true, 2, {}})));
  EXPECT_EQ(outcome_of(std::move(unbounded)), json::Value(2));
}

TEST(ExternalTasks, AHybridLaneAnnouncesAndRunsItself) {
  auto built = queue_with(TaskHandlerMode::Hybrid, 7000);
  const auto events = built.queue->subscribe();
  auto attempts = std::make_shared<Attempts>();
  auto rx = rt::block_on(built.queue->submit(SessionLane::Execute, edit_command(attempts)));
  const auto pending = pending_of(next_event(events));
  EXPECT_EQ(pending.task_id, "s-1");
  // The announcement carries the handler's time-out even though the queue runs the command itself.
  EXPECT_EQ(pending.timeout_ms, 7000u);
  EXPECT_TRUE(completed_of(next_event(events)).success);
  EXPECT_EQ(outcome_of(std::move(rx)), json::Value("own value"));
  EXPECT_EQ(attempts->count, 1);
  EXPECT_TRUE(rt::block_on(built.queue->pending_external_tasks()).empty());
  // A hybrid announcement is a notice only: with the command finished there is no task for the
  // host to answer.
  EXPECT_FALSE(rt::block_on(built.queue->complete_external_task("s-1", {true, 1, {}})));

  // A failing attempt reports false, and each retry announces itself again.
  auto failing = rt::block_on(built.queue->submit(
      SessionLane::Execute, std::make_unique<ScriptedSessionCommand>("ok", 1, nullptr, "edit")));
  EXPECT_EQ(pending_of(next_event(events)).task_id, "s-2");
  EXPECT_FALSE(completed_of(next_event(events)).success);
  EXPECT_EQ(pending_of(next_event(events)).task_id, "s-2");
  EXPECT_TRUE(completed_of(next_event(events)).success);
  EXPECT_EQ(outcome_of(std::move(failing)), json::Value("ok"));
}

TEST(ExternalTasks, RemainingTimeCountsDownFromCreation) {
  session_lane_queue::ExternalTask task;
  task.timeout_ms = 1000;
  EXPECT_EQ(task.remaining_ms(), 1000u);  // no creation instant
  // 500 ms past the end of the time-out: the result stops at 0, where a plain unsigned subtraction
  // would wrap to a huge number.
  task.created_at = std::chrono::steady_clock::now() - 1500ms;
  EXPECT_EQ(task.remaining_ms(), 0u);
  task.created_at = std::chrono::steady_clock::now() - 400ms;
  // 1000 less 400 leaves at most 600, and time passing between the two lines can only lower it,
  // hence a range instead of an exact value.
  EXPECT_LE(task.remaining_ms(), 600u);
  EXPECT_GT(task.remaining_ms(), 0u);
}

}  // namespace
}  // namespace qavo::testing
