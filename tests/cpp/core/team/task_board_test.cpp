// The board's lifecycle, its refusals and its atomic claims under many
// threads; the team's member table; the lead's task list.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "platform/ids/clock.hpp"
#include "team/agent_team.hpp"
#include "team/task_board.hpp"
#include "team/task_list.hpp"

namespace qavo::team {
namespace {
using namespace std::chrono_literals;

TEST(TaskBoard, AFullBoardRefusesWithoutUsingAnId) {
  TeamTaskBoard board(2);
  EXPECT_EQ(board.post("a", "lead"), "task-1");
  EXPECT_EQ(board.post("b", "lead"), "task-2");
  EXPECT_EQ(board.post("c", "lead"), std::nullopt);
  EXPECT_EQ(board.len(), 2u);
  // A capacity of zero is a valid board that refuses every post and keeps all its counts at zero.
  TeamTaskBoard empty(0);
  EXPECT_EQ(empty.post("a", "lead"), std::nullopt);
  EXPECT_EQ(empty.stats(), BoardStats{});
}

TEST(TaskBoard, TransitionsStampAndKeepWhatTheyShould) {
  // Time moves only through advance(), which makes the stamps checked below exact: 1000 at first,
  // 1005 after the five seconds.
  auto clock = std::make_shared<ids::ManualClock>(ids::SysTime{std::chrono::seconds(1000)});
  TeamTaskBoard board(10, clock);
  const auto done = *board.post("done one", "lead");
  const auto rejected = *board.post("rejected one", "lead");
  const auto open = *board.post("open one", "lead");
  // Posting with an assignee puts the task straight into progress, so it never passes through the
  // open state.
  const auto assigned = *board.post("pre-assigned", "lead", "worker-9");

  // Claims follow posting order, so the first two calls yield the first two tasks.
  EXPECT_EQ(board.claim("w")->id, done);
  EXPECT_EQ(board.claim("w")->id, rejected);
  EXPECT_TRUE(board.complete(done, "ok"));
  EXPECT_TRUE(board.approve(done));
  clock->advance(5s);
  // Only a task in review can be rejected, so it has to be completed first.
  EXPECT_TRUE(board.complete(rejected, "bad"));
  EXPECT_TRUE(board.reject(rejected));

  // Board order, not status order: the rejected task comes before the open one.
  auto again = board.claim("w2");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, rejected);
  EXPECT_EQ(again->assigned_to, "w2");
  EXPECT_EQ(board.claim("w2")->id, open);
  EXPECT_EQ(board.claim("w2"), std::nullopt);  // the pre-assigned task is never claimed

  auto a = *board.get(assigned);
  EXPECT_EQ(a.status, TeamTaskStatus::InProgress);
  EXPECT_EQ(a.assigned_to, "worker-9");
  // Still the time of posting, although the clock has moved on to 1005 since.
  EXPECT_EQ(a.created_at, 1000);

  // Open and in-progress tasks cannot be approved or rejected.
  EXPECT_FALSE(board.approve(open));
  // The task is in progress by now, having been claimed by "w2" above.
  EXPECT_FALSE(board.reject(open));
  EXPECT_FALSE(board.complete("task-99", "x"));
  EXPECT_FALSE(board.approve("task-99"));
  EXPECT_EQ(board.get("task-99"), std::nullopt);

  // Complete moves even a done task back to review, replacing its result.
  EXPECT_TRUE(board.complete(done, "redone"));
  EXPECT_EQ(board.get(done)->status, TeamTaskStatus::InReview);
  EXPECT_EQ(board.get(done)->result, "redone");
  // The earlier completion and approval of this task both happened at 1000, so 1005 can only come
  // from the second completion.
  EXPECT_EQ(board.get(done)->updated_at, 1005);
  EXPECT_TRUE(board.reject(done));
  auto r = *board.get(done);
  EXPECT_EQ(r.status, TeamTaskStatus::Rejected);
  // Rejecting drops the result, so the next worker does not start from a stale one.
  EXPECT_EQ(r.result, std::nullopt);
  EXPECT_EQ(r.assigned_to, "w");  // until the next claim replaces it

  // In progress are the two tasks held by "w2" and the one pre-assigned to "worker-9"; the
  // rejected one is the task that had been done.
  EXPECT_EQ(board.stats(),
            (BoardStats{.open = 0, .in_progress = 3, .in_review = 0, .done = 0, .rejected = 1}));
  EXPECT_EQ(board.by_assignee("w2").size(), 2u);
  EXPECT_EQ(board.by_status(TeamTaskStatus::InProgress).front().id, rejected);
}

TEST(TaskBoard, ManyThreadsNeverClaimOneTaskTwice) {
  constexpr int kThreads = 8;
  constexpr int kTasks = 400;
  TeamTaskBoard board(kTasks);
  std::atomic<int> posted = 0;
  // Each thread appends only to its own slot and the outer vector is never resized, so no lock is
  // needed.
  std::vector<std::vector<std::string>> claimed(kThreads);
  std::vector<std::thread> threads;
  // Half the threads also post while everyone claims, so claims race posts too.
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      const std::string me = "worker-" + std::to_string(t);
      // Only even threads post: 400 / (8 / 2) = 100 tasks each, and four such threads make 400,
      // exactly the board's capacity, so no post should be refused.
      for (int i = 0; i < kTasks / (kThreads / 2) && t % 2 == 0; ++i) {
        if (board.post("job", me)) ++posted;
        // May return a task posted by another thread, or none if others were quicker.
        if (auto task = board.claim(me)) claimed[t].push_back(task->id);
      }
      while (auto task = board.claim(me)) claimed[t].push_back(task->id);
    });
  }
  // The join must come before `claimed` is read, since the threads write to it without a lock.
  for (auto& th : threads) th.join();
  while (auto task = board.claim("late")) claimed[0].push_back(task->id);  // posted after a thread stopped

  // A multiset keeps duplicates, so a task claimed twice would make it larger than the plain set
  // built from it below.
  std::multiset<std::string> all;
  for (const auto& ids : claimed) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(posted.load(), kTasks);
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kTasks));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
  EXPECT_EQ(board.stats().in_progress, static_cast<std::size_t>(kTasks));
  for (int t = 0; t < kThreads; ++t)
    for (const auto& id : claimed[t]) {
      // Slot 0 also holds the tasks claimed as "late" after the join, so their assignee need not
      // be "worker-0".
      if (t != 0) {
        EXPECT_EQ(board.get(id)->assigned_to, "worker-" + std::to_string(t));
      }
    }
}

// What wakes an idle worker: a change that can give it a task or settle the
// board. Claims, completions, assigned posts and refused changes leave the
// waiters asleep.
TEST(TaskBoard, NextChangeFiresForClaimableWorkAndSettling) {
  // Three places are just enough for "a", "b" and "c" (task-1 to task-3), so that the post of "d"
  // is refused.
  TeamTaskBoard board(3);
  const auto step = [&](const char* name, const std::function<void()>& change, bool fires) {
    SCOPED_TRACE(name);
    // Taken before the change, since a token fetched afterwards would wait for the following one.
    auto token = board.next_change();
    EXPECT_EQ(board.next_change().is_cancelled(), false);  // one token for every waiter
    change();
    EXPECT_EQ(token.is_cancelled(), fires);
  };
  step(
      "post", [&] { board.post("a", "lead"); }, true);
  step(
      "post with assignee", [&] { board.post("b", "lead", "worker-2"); }, false);
  step(
      "claim", [&] { board.claim("worker-1"); }, false);
  step(
      "complete", [&] { board.complete("task-1", "done"); }, false);
  // Task-2 was posted with an assignee and is in progress, not in review, so the approval fails.
  step(
      "refused approval", [&] { board.approve("task-2"); }, false);
  step(
      "reject", [&] { board.reject("task-1"); }, true);
  step(
      "last post", [&] { board.post("c", "lead"); }, true);
  step(
      "refused post", [&] { board.post("d", "lead"); }, false);
  step(
      "approve",
      [&] {
        // Task-1 is rejected at this point and is completed without a new claim, which puts it in
        // review so that the approval can succeed. Completing alone woke nobody in the earlier
        // step, so the approval is what fires, even with task-2 in progress and task-3 still open.
        board.complete("task-1", "again");
        board.approve("task-1");
      },
      true);
}

TEST(AgentTeam, MembersAreReplacedAndRemovedById) {
  AgentTeam team("t", TeamConfig{.max_tasks = 3, .channel_buffer = 0});
  team.add_member("a", TeamRole::Worker);
  // The same id again replaces the role instead of adding a member, so the count below is 2 and
  // "a" is no longer listed as a worker.
  team.add_member("a", TeamRole::Reviewer);
  team.add_member("b", TeamRole::Lead);
  EXPECT_EQ(team.member_count(), 2u);
  EXPECT_EQ(team.members_by_role(TeamRole::Reviewer), std::vector<std::string>{"a"});
  EXPECT_TRUE(team.members_by_role(TeamRole::Worker).empty());
  EXPECT_FALSE(team.remove_member("nobody"));
  EXPECT_TRUE(team.remove_member("a"));
  EXPECT_EQ(team.member_count(), 1u);
  EXPECT_EQ(team.task_board()->capacity(), 3u);
}

TEST(TextForms, RolesAndStatusesReadOnlyTheirExactText) {
  for (auto s : {TeamTaskStatus::Open, TeamTaskStatus::InProgress, TeamTaskStatus::InReview,
                 TeamTaskStatus::Done, TeamTaskStatus::Rejected})
    EXPECT_EQ(status_from_text(to_text(s)), s);
  for (auto r : {TeamRole::Lead, TeamRole::Worker, TeamRole::Reviewer})
    EXPECT_EQ(role_from_text(to_text(r)), r);
  // Near misses in case, spacing and punctuation: the reader neither trims nor folds case.
  for (const char* bad : {"Open", " open", "in-progress", ""})
    EXPECT_EQ(status_from_text(bad), std::nullopt) << bad;
  EXPECT_EQ(role_from_text("Lead"), std::nullopt);
}

TEST(TaskList, ReadsTheObjectBetweenTheOuterBraces) {
  struct Case {
    const char* reply;
    std::vector<std::string> tasks;
    const char* error;  // a prefix of the error text, or null
  };
  // The text from the first "{" to the last "}" is what gets parsed. In "} then {" the last "}" is
  // at 0 and the first "{" at 7, so the object counts as unclosed. With two objects the span
  // covers both and the " and " between them, which is no single JSON value. Entries that are not
  // strings, like the 3 in the first case, are dropped silently.
  const Case cases[] = {
      {"Sure! {\"tasks\": [\"a\", 3, \"b\"]} hope that helps", {"a", "b"}, nullptr},
      {"{\"tasks\": []}", {}, nullptr},
      {"```json\n{\"tasks\": [\"x\"]}\n```", {"x"}, nullptr},
      {"{\"steps\": [\"a\"]}", {}, "lead JSON response missing 'tasks' array"},
      {"{\"tasks\": \"a\"}", {}, "lead JSON response missing 'tasks' array"},
      {"no json here", {}, "lead response contains no JSON object: no json here"},
      {"} then {", {}, "lead response JSON object is unclosed"},
      {"{\"tasks\": [", {}, "lead response JSON object is unclosed"},
      {"{\"tasks\": [\"a\"]} and {\"tasks\": [\"b\"]}", {}, "unexpected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto got = parse_task_list(c.reply);
    // A null error marks a reply that must parse. "unexpected" is a marker and not message text,
    // so it has to be handled before the exact comparison in the last branch.
    if (!c.error) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, c.tasks);
    } else if (std::string_view(c.error) == "unexpected") {
      ASSERT_FALSE(got.has_value());  // the JSON reader's own message
      // Only the kind is checked, so the test does not depend on the wording of the JSON reader.
      EXPECT_EQ(got.error().kind(), CodeError::Kind::Internal);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
}

}  // namespace
}  // namespace qavo::team
