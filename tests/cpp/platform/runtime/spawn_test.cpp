// Spawned tasks: join, abort, detaching, and what happens to a failure.
#include "platform/runtime/spawn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/time.hpp"

namespace qavo::rt {
namespace {

using namespace std::chrono_literals;
using testing::bounded;
using testing::kBound;
using testing::kPendingFor;
using testing::run;

// Collects what the task failure reporter is given, for one test.
class ReportedFailures {
 public:
  ReportedFailures() {
    // The callback captures this and may run on another thread, hence the mutex. The destructor
    // takes it out again, so that no later failure reaches a destroyed object.
    set_task_failure_reporter([this](std::string_view m) {
      std::lock_guard lock(mu_);
      messages_.emplace_back(m);
      cv_.notify_all();
    });
  }
  ~ReportedFailures() { set_task_failure_reporter(nullptr); }

  // Waits (bounded) until at least n reports came in.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping, so reports that came earlier count. When the bound
    // passes first, fewer than n messages come back, which is why the caller checks the size.
    cv_.wait_for(lock, kBound, [&] { return messages_.size() >= n; });
    return messages_;
  }
  std::vector<std::string> now() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
};

Task<int> fail_with(std::string what) {
  throw std::runtime_error(what);
  // Never reached, but the co_return makes this function a coroutine. Without it the exception
  // would leave the call itself instead of being kept in the task.
  co_return 0;
}

TEST(Spawn, JoinGivesTheValueOrWhatTheTaskThrew) {
  run([]() -> Task<void> {
    auto ok = spawn([]() -> Task<std::string> { co_return "done"; }());
    auto bad = spawn(fail_with("boom"));
    auto nothing = spawn([]() -> Task<void> { co_return; }());
    EXPECT_EQ((co_await ok.join()).value(), "done");
    auto e = co_await bad.join();
    // A plain ASSERT_* contains a return statement, which a coroutine may not have.
    CO_ASSERT(!e.has_value());
    EXPECT_EQ(e.error().kind(), JoinError::Kind::Failed);
    EXPECT_EQ(e.error().message(), "task failed: boom");
    EXPECT_THROW(std::rethrow_exception(e.error().exception()), std::runtime_error);
    EXPECT_TRUE((co_await nothing.join()).has_value());
    EXPECT_TRUE(ok.is_finished());
  }());
}

TEST(Spawn, ThousandsOfShortTasks) {
  auto sum = run([]() -> Task<long> {
    std::vector<JoinHandle<int>> handles;
    // The number goes in as a parameter, which is copied into the coroutine frame. A capture would
    // live in the closure, and that is gone at the end of this statement while the task may still
    // have to run.
    for (int i = 0; i < 10000; ++i) handles.push_back(spawn([](int v) -> Task<int> { co_return v; }(i)));
    long s = 0;
    // Joined in spawn order, whatever order the tasks finish in. The values 0 to 9999 add up to
    // 49,995,000.
    for (auto& h : handles) s += (co_await h.join()).value();
    co_return s;
  }());
  EXPECT_EQ(sum, 10000L * 9999 / 2);
}

TEST(Spawn, AbortEndsAWaitingTaskWithoutAReport) {
  ReportedFailures reports;
  run([]() -> Task<void> {
    auto sleeper = spawn(sleep(1h));
    // Shows that the task is really waiting before it is aborted. The join given up here leaves
    // the handle usable for the second join below.
    auto early = co_await timeout(kPendingFor, sleeper.join());
    EXPECT_FALSE(early.has_value());
    sleeper.abort();
    auto r = co_await bounded(sleeper.join());
    CO_ASSERT(!r.has_value());
    EXPECT_TRUE(r.error().is_aborted());
    EXPECT_EQ(r.error().message(), "task was aborted");
  }());
  EXPECT_TRUE(reports.now().empty());
}

TEST(Spawn, AnAbortedTaskThatCatchesTheCancellationStillGivesItsValue) {
  auto r = run([]() -> Task<std::expected<int, JoinError>> {
    auto h = spawn([]() -> Task<int> {
      try {
        co_await sleep(1h);
      } catch (const boost::system::system_error&) {
      }
      // The sleep lasts an hour, so within the bound this line is reached through the catch. The
      // abort then shows up as a normal value, 11, and not as an aborted error.
      co_return 11;
    }());
    h.abort();  // whether it arrives before or during the sleep, the task catches it
    co_return co_await bounded(h.join());
  }());
  EXPECT_EQ(r.value(), 11);
}

TEST(Spawn, ADetachedTaskThatThrowsIsReported) {
  ReportedFailures reports;
  { auto h = spawn(fail_with("lost in the background")); }
  // With the handle gone there is nothing to join, so the reporter is the one place where the end
  // of this task can be seen.
  auto got = reports.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "task failed: lost in the background");
}

TEST(Spawn, AFailureIsReportedOnceWhetherOrNotTheHandleOutlivesTheTask) {
  ReportedFailures reports;
  run([](ReportedFailures& reported) -> Task<void> {
    // Finished before its handle goes, never joined: reported when the handle goes.
    auto unjoined = spawn(fail_with("unjoined"));
    while (!unjoined.is_finished()) co_await sleep(1ms);
    // The task has failed by now, but its handle could still be joined, so nothing may have been
    // reported yet.
    EXPECT_TRUE(reported.now().empty());
    unjoined.detach();
    // Joined: the joiner got it, no report.
    auto joined = spawn(fail_with("joined"));
    EXPECT_FALSE((co_await joined.join()).has_value());
  }(reports));
  // Read without waiting: the report for the detached task must be in before run returns, and the
  // joined failure must not have added a second one.
  EXPECT_EQ(reports.now(), std::vector<std::string>{"task failed: unjoined"});
}

TEST(Spawn, AJoinCutShortByATimeoutTakesNothing) {
  run([]() -> Task<void> {
    CancellationToken release;
    auto h = spawn([](CancellationToken t) -> Task<int> {
      co_await t.cancelled();
      co_return 4;
    }(release));
    // The task cannot finish before the token is cancelled, so this join is sure to time out. The
    // value 4 must still be there for the join after the release.
    auto cut = co_await timeout(kPendingFor, h.join());
    EXPECT_FALSE(cut.has_value());
    release.cancel();
    EXPECT_EQ((co_await bounded(h.join())).value(), 4);
  }());
}

}  // namespace
}  // namespace qavo::rt
