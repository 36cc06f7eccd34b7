// Cancellation tokens, the race helpers (with_cancel, timeout) and timers.
#include "platform/runtime/cancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <stdexcept>
#include <vector>

#include "helpers.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"

namespace qavo::rt {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::bounded;
using testing::kPendingFor;
using testing::run;

TEST(CancellationToken, CancelWakesEveryWaiterAndChildrenButNotTheReverse) {
  run([]() -> Task<void> {
    CancellationToken parent;
    auto child = parent.child_token();
    auto grandchild = child.child_token();
    auto copy = parent;
    std::vector<JoinHandle<void>> waiters;
    // t ends with each round while the spawned wait lives on, so that wait must not depend on this
    // token object.
    for (auto t : {parent, child, grandchild}) waiters.push_back(spawn(t.cancelled()));
    auto early = co_await timeout(kPendingFor, waiters[0].join());
    EXPECT_FALSE(early.has_value());

    // Cancelled while the parent is still live, so a cancel that travelled upwards would show
    // here.
    auto other = parent.child_token();
    other.cancel();
    EXPECT_FALSE(parent.is_cancelled()) << "a child cancelled its parent";

    // Copies share one state: cancelling the copy must reach the waits started on parent and on
    // everything below it.
    copy.cancel();
    EXPECT_TRUE(parent.is_cancelled());
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    for (auto& w : waiters) EXPECT_TRUE((co_await bounded(w.join())).has_value());
    EXPECT_TRUE(parent.child_token().is_cancelled()) << "a child of a cancelled token starts cancelled";
    co_await bounded(parent.cancelled());  // completes at once now
  }());
}

TEST(CancellationToken, LongChainsOfChildrenCancel) {
  CancellationToken root;
  std::vector<CancellationToken> chain{root};
  // Each token is the child of the one before, 100000 levels deep. A cancel that called itself
  // once per level could run out of stack here.
  for (int i = 0; i < 100000; ++i) chain.push_back(chain.back().child_token());
  root.cancel();
  EXPECT_TRUE(chain.back().is_cancelled());
}

TEST(WithCancel, GivesTheValueWhenTheTaskEndsFirst) {
  auto r = run([]() -> Task<std::expected<int, Cancelled>> {
    CancellationToken token;
    co_return co_await with_cancel(token, []() -> Task<int> { co_return 5; }());
  }());
  EXPECT_EQ(r.value(), 5);
}

TEST(WithCancel, CancelsAWaitingReceiveCleanly) {
  run([]() -> Task<void> {
    auto [tx, rx] = channel<int>(1);
    CancellationToken token;
    // The token goes in as a parameter, which the coroutine frame keeps. A capture would belong to
    // the lambda object, which is gone at the end of this statement while the task still runs.
    auto canceller = spawn([](CancellationToken t) -> Task<void> {
      // Gives the receive below time to start waiting, so that the cancel meets a pending wait. If
      // the cancel came first, the result would still be Cancelled, because the body would not be
      // started.
      co_await sleep(1ms);
      t.cancel();
    }(token));
    auto r = co_await with_cancel(token, rx.recv());
    EXPECT_FALSE(r.has_value());
    co_await canceller.join();
    // The cancelled receive left the channel as it was.
    co_await tx.send(9);
    EXPECT_EQ(co_await rx.recv(), 9);
  }());
}

TEST(WithCancel, DoesNotStartTheTaskOnAnAlreadyCancelledToken) {
  std::atomic<bool> started{false};
  auto r = run([](std::atomic<bool>& flag) -> Task<std::expected<void, Cancelled>> {
    CancellationToken token;
    // The cancel comes before with_cancel is reached, so the flag can only be set if the body is
    // started in spite of it.
    token.cancel();
    co_return co_await with_cancel(token, [](std::atomic<bool>& f) -> Task<void> {
      f = true;
      co_return;
    }(flag));
  }(started));
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(started.load());
}

// The body runs inline in the caller; aborting the caller must still reach
// the body's wait, under either race.
TEST(Race, AbortingTheCallerCancelsTheWaitingBody) {
  using Wrap = Task<void> (*)(Task<void>);
  // Lambdas without captures convert to plain function pointers, which lets one loop put both
  // races through the same check. Neither race can end by itself here: the fresh token is never
  // cancelled and the limit is an hour away.
  const Wrap wraps[] = {
      [](Task<void> body) -> Task<void> { (void)co_await with_cancel(CancellationToken(), std::move(body)); },
      [](Task<void> body) -> Task<void> { (void)co_await timeout(1h, std::move(body)); },
  };
  for (Wrap wrap : wraps) {
    run([](Wrap w) -> Task<void> {
      auto task = spawn(w(sleep(1h)));
      // Shows that the body has reached its sleep, so the abort below hits a wait in progress and
      // not a task that has yet to start.
      auto early = co_await timeout(kPendingFor, task.join());
      EXPECT_FALSE(early.has_value());
      task.abort();
      auto r = co_await bounded(task.join());
      // The wrappers drop the result of the race. If a race turned the abort into Cancelled or
      // Elapsed, the task would end normally and r would hold a value; the abort has to come out
      // as the join error.
      CO_ASSERT(!r.has_value());
      EXPECT_TRUE(r.error().is_aborted());
    }(wrap));
  }
}

TEST(Timeout, ElapsesOnAWaitThatNeverEnds) {
  auto r = run([]() -> Task<std::expected<void, Elapsed>> { co_return co_await timeout(5ms, sleep(1h)); }());
  EXPECT_FALSE(r.has_value());
}

TEST(Timeout, PassesOtherExceptionsThroughWithoutWaitingForTheLimit) {
  EXPECT_THROW(run([]() -> Task<void> {
                 (void)co_await timeout(1h, []() -> Task<int> {
                   // The co_return below is never reached, but it makes this lambda a coroutine,
                   // so the throw happens when the task runs and not when the lambda is called.
                   throw std::runtime_error("broken");
                   co_return 0;
                 }());
               }()),
               std::runtime_error);
}

TEST(Timeout, ATaskThatStillReturnsAfterTheLimitKeepsItsValue) {
  auto r = run([]() -> Task<std::expected<int, Elapsed>> {
    // The limit acts by cancelling the sleep, which then throws inside the body. The body catches
    // that and returns 3, so timeout has to wait for the body to end and prefer its value over
    // Elapsed.
    co_return co_await timeout(1ms, []() -> Task<int> {
      try {
        co_await sleep(1h);
      } catch (const boost::system::system_error&) {
        // Cleans up and hands back what it has.
      }
      co_return 3;
    }());
  }());
  EXPECT_EQ(r.value(), 3);
}

TEST(Timeout, NestedLimitsEachApply) {
  auto r = run([]() -> Task<std::expected<std::expected<void, Elapsed>, Elapsed>> {
    // The inner limit passes after 2 ms and its Elapsed is an ordinary value to the outer one, so
    // the outer expected holds a value and the inner one an error.
    co_return co_await timeout(1h, timeout(2ms, sleep(1h)));
  }());
  ASSERT_TRUE(r.has_value()) << "the outer limit fired";
  EXPECT_FALSE(r->has_value());
}

// Limits share one timer: each must still pass at its own time whatever the
// order they were set in, while a later one is pending and after one that
// ended in time was taken back.
TEST(Timeout, LimitsSetLatestFirstEachPassInTurn) {
  run([]() -> Task<void> {
    auto far =
        spawn([]() -> Task<std::expected<void, Elapsed>> { co_return co_await timeout(1h, sleep(1h)); }());
    // Ends well inside its limit, so its hour-long entry is taken back while the one of far stays
    // pending.
    auto in_time = co_await timeout(1h, sleep(1ms));
    EXPECT_TRUE(in_time.has_value());
    std::vector<JoinHandle<std::expected<void, Elapsed>>> limits;
    // Each new limit is due before those already set, 12 ms first and 1 ms last, so the shared
    // timer has to be brought forward for each of them.
    for (int ms = 12; ms >= 1; --ms)
      limits.push_back(spawn(timeout(std::chrono::milliseconds(ms), sleep(1h))));
    for (auto& h : limits) {
      auto r = co_await bounded(h.join());
      // Two layers: the outer value says the task was joined, the inner one must be the Elapsed of
      // its own limit.
      CO_ASSERT(r.has_value());
      EXPECT_FALSE(r->has_value());
    }
    auto early = co_await timeout(kPendingFor, far.join());
    EXPECT_FALSE(early.has_value()) << "the far limit passed early";
    // Ends the hour-long sleep here, so that the task does not outlive the test.
    far.abort();
    (void)co_await bounded(far.join());
  }());
}

TEST(Sleep, IsCancelledByTheAwaitableOperator) {
  auto index = run([]() -> Task<std::size_t> {
    CancellationToken token;
    auto canceller = spawn([](CancellationToken t) -> Task<void> {
      t.cancel();
      co_return;
    }(token));
    // The operator gives a variant whose index names the side that finished first, here 1 for the
    // token. It also waits for the losing side to end, so a sleep that ignored its cancellation
    // would hold up the result.
    auto r = co_await (sleep(1h) || token.cancelled());
    co_await canceller.join();
    co_return r.index();
  }());
  EXPECT_EQ(index, 1u);
}

TEST(Interval, FirstTickIsImmediateAndLaterOnesAreNeverEarly) {
  run([]() -> Task<void> {
    Interval interval(5ms);
    auto start = Clock::now();
    auto t0 = co_await interval.tick();
    EXPECT_GE(t0, start);
    auto last = t0;
    for (int i = 0; i < 3; ++i) {
      // tick gives the time the tick was due, not the time it was delivered. Both are checked:
      // delivery is not before the due time, and due times lie at least one period apart.
      auto due = co_await interval.tick();
      EXPECT_GE(Clock::now(), due);
      EXPECT_GE(due - last, interval.period());
      last = due;
    }
  }());
}

TEST(Interval, ACancelledTickKeepsTheSchedule) {
  run([]() -> Task<void> {
    Interval interval(30ms);
    co_await interval.tick();
    // The first tick was immediate, so this one is due about 30 ms later and the 1 ms limit cuts
    // it while it waits.
    auto cut = co_await timeout(1ms, interval.tick());
    EXPECT_FALSE(cut.has_value());
    auto due = co_await interval.tick();
    EXPECT_GE(Clock::now(), due);
  }());
}

TEST(Interval, RefusesAPeriodThatIsNotPositive) {
  // Zero is refused as well as negative periods, and by the constructor, before any tick is
  // awaited.
  EXPECT_THROW(Interval(0ms), std::invalid_argument);
  EXPECT_THROW(Interval(-1ms), std::invalid_argument);
}

}  // namespace
}  // namespace qavo::rt
