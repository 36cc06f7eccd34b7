/*
 * Checks how a TaskSet hands out results and what becomes of tasks nobody waits for. Tasks go in
 * through spawn, and join_next gives them back one at a time as they end, each as a value or a
 * JoinError, then an empty optional once the set holds none. Oneshot channels fix the order in
 * which tasks finish, and hour-long sleeps stand for tasks that end only by being aborted. The
 * last case replaces the failure reporter that all tasks share, so it has to put it back.
 */
#include "platform/runtime/task_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/time.hpp"

namespace qavo::rt {
namespace {

using namespace std::chrono_literals;
using testing::bounded;
using testing::kBound;
using testing::run;

// The receiver is moved into the coroutine frame and so lives as long as the task. What arrives on
// it is ignored; its arrival is the signal to finish.
Task<int> wait_then_return(OneshotReceiver<int> go, int v) {
  co_await go.recv();
  co_return v;
}

TEST(TaskSet, GivesCompletionsInTheOrderTheyHappenWithFailuresAsErrors) {
  auto got = run([]() -> Task<std::vector<std::string>> {
    TaskSet<int> set;
    auto [go1, wait1] = oneshot<int>();
    auto [go2, wait2] = oneshot<int>();
    set.spawn(wait_then_return(std::move(wait1), 1));
    set.spawn(wait_then_return(std::move(wait2), 2));
    set.spawn([]() -> Task<int> {
      throw std::runtime_error("step crashed");
      co_return 0;
    }());
    EXPECT_EQ(set.size(), 3u);
    std::vector<std::string> out;
    auto describe = [](const std::expected<int, JoinError>& r) {
      return r ? std::to_string(*r) : r.error().message();
    };
    // The other two tasks still wait for their signals, so the crashed one is the only completion
    // there can be. Signalling 2 before 1 then shows that spawn order plays no part.
    out.push_back(describe((co_await set.join_next()).value()));  // the failure comes first
    (void)go2.send(0);
    out.push_back(describe((co_await set.join_next()).value()));
    (void)go1.send(0);
    out.push_back(describe((co_await set.join_next()).value()));
    EXPECT_FALSE((co_await set.join_next()).has_value());
    EXPECT_TRUE(set.empty());
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"task failed: step crashed", "2", "1"}));
}

TEST(TaskSet, AbortAllEndsEveryRunningTask) {
  auto aborted = run([]() -> Task<int> {
    TaskSet<void> set;
    for (int i = 0; i < 50; ++i) set.spawn(sleep(1h));
    set.abort_all();
    int n = 0;
    // Two layers: the optional is empty when no task is left, which ends the loop, and the
    // expected inside it tells how one task ended.
    while (auto r = co_await set.join_next()) {
      EXPECT_FALSE(r->has_value());
      if (!*r && r->error().is_aborted()) ++n;
    }
    co_return n;
  }());
  EXPECT_EQ(aborted, 50);
}

TEST(TaskSet, DestroyingTheSetAbortsItsTasks) {
  run([]() -> Task<void> {
    auto [tx, rx] = channel<int>(1);
    {
      TaskSet<void> set;
      for (int i = 0; i < 4; ++i) {
        // Each task gets its own copy of the sender as a parameter, held in its frame until the
        // task is over. Had a sleep run out instead, the receiver would get 1 and not the end of
        // the channel.
        set.spawn([](Sender<int> keep) -> Task<void> {
          co_await sleep(1h);
          co_await keep.send(1);
        }(tx));
      }
    }
    { auto gone = std::move(tx); }
    // The channel closes only once every task (each holding a sender) ended.
    EXPECT_EQ(co_await bounded(rx.recv()), std::nullopt);
  }());
}

TEST(TaskSet, AFailureNeverTakenOutIsReportedWhenTheSetGoes) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reports;
  // The callback refers to locals of this test, so it must be taken out before they go.
  set_task_failure_reporter([&](std::string_view m) {
    std::lock_guard lock(mu);
    reports.emplace_back(m);
    cv.notify_all();
  });
  {
    // Destroyed at once: whether the task has already thrown or is aborted on
    // the way, what it threw is its own failure and is reported.
    TaskSet<int> set;
    set.spawn([]() -> Task<int> {
      throw std::runtime_error("nobody asked");
      co_return 0;
    }());
    // Whether this task finishes or is aborted first, it must add nothing to the reports.
    set.spawn([]() -> Task<int> { co_return 1; }());
  }
  std::unique_lock lock(mu);
  cv.wait_for(lock, kBound, [&] { return !reports.empty(); });
  EXPECT_EQ(reports, std::vector<std::string>{"task failed: nobody asked"});
  // Frees the mutex first, so that a callback still running elsewhere can finish.
  lock.unlock();
  set_task_failure_reporter(nullptr);
}

}  // namespace
}  // namespace qavo::rt
