// join_all: results in input order, failures kept per task, the caller's
// cancellation handed to every task.
#include "platform/runtime/join_all.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"

namespace qavo::rt {
namespace {

using namespace std::chrono_literals;
using testing::bounded;
using testing::kPendingFor;
using testing::run;

// The text of what a task threw; "operation_aborted" for a cancelled wait.
std::string what(const std::exception_ptr& e) {
  // An exception_ptr can only be examined by throwing it again, so e must not be null. The
  // system_error handler has to come first: it derives from std::exception, and the general
  // handler would otherwise take it.
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (err.code() == boost::asio::error::operation_aborted) return "operation_aborted";
    return err.what();
  } catch (const std::exception& err) {
    return err.what();
  }
}

TEST(JoinAll, GivesTheResultsInInputOrderWhateverTheOrderOfCompletion) {
  run([]() -> Task<void> {
    // Task i waits for task i + 1, so they end last to first; each can only
    // end if all of them run at once.
    constexpr int kTasks = 4;
    std::vector<int> ended;
    std::vector<OneshotSender<int>> senders;
    std::vector<OneshotReceiver<int>> receivers;
    for (int i = 0; i < kTasks; ++i) {
      auto [tx, rx] = oneshot<int>();
      senders.push_back(std::move(tx));
      receivers.push_back(std::move(rx));
    }
    auto link = [](int i, std::optional<OneshotReceiver<int>> wait_for, OneshotSender<int> next,
                   std::vector<int>& order) -> Task<std::string> {
      // Only the last task has nothing to wait for. It starts the chain, and each send then
      // releases the task one index lower.
      if (wait_for) (void)co_await wait_for->recv();
      // Recorded before the send, so the released task writes to order only after this write is
      // done. The chain itself keeps the writes apart, with no lock.
      order.push_back(i);
      (void)next.send(i);
      co_return "task " + std::to_string(i);
    };
    std::vector<Task<std::string>> tasks;
    for (int i = 0; i < kTasks; ++i) {
      std::optional<OneshotReceiver<int>> wait_for;
      // Task i waits on receiver i + 1 and sends on sender i. With four tasks, 3 releases 2, 2
      // releases 1 and 1 releases 0; nobody waits for what task 0 sends.
      if (i + 1 < kTasks) wait_for.emplace(std::move(receivers[i + 1]));
      tasks.push_back(link(i, std::move(wait_for), std::move(senders[i]), ended));
    }
    auto results = co_await bounded(join_all(std::move(tasks)));
    // The tasks end in reverse, yet results[i] below must belong to task i: the place in the input
    // decides, not the time of completion.
    EXPECT_EQ(ended, (std::vector<int>{3, 2, 1, 0}));
    CO_ASSERT(results.size() == static_cast<std::size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) {
      CO_ASSERT(results[i].has_value());
      EXPECT_EQ(*results[i], "task " + std::to_string(i));
    }
  }());
}

TEST(JoinAll, AThrowingTaskKeepsItsExceptionAndStopsNoOther) {
  run([]() -> Task<void> {
    auto fail = [](std::string text) -> Task<int> {
      // The co_return after it makes this a coroutine, so the exception is thrown inside the task,
      // where join_all can keep it, and not while the list is being built.
      throw std::runtime_error(text);
      co_return 0;
    };
    auto outlast = []() -> Task<int> {
      co_await sleep(kPendingFor);  // still waiting when the other task fails
      co_return 2;
    };
    std::vector<Task<int>> tasks;
    tasks.push_back(fail("broken"));
    tasks.push_back(outlast());
    tasks.push_back([]() -> Task<int> { co_return 3; }());
    auto results = co_await bounded(join_all(std::move(tasks)));
    CO_ASSERT(results.size() == 3u);
    CO_ASSERT(!results[0].has_value());
    EXPECT_EQ(what(results[0].error()), "broken");
    CO_ASSERT(results[1].has_value());
    EXPECT_EQ(*results[1], 2) << "the failure cancelled a task still running";
    CO_ASSERT(results[2].has_value());
    EXPECT_EQ(*results[2], 3);

    // The same for tasks without a result: success is then an expected with nothing to read, and a
    // failure still carries its exception.
    std::vector<Task<void>> voids;
    voids.push_back([]() -> Task<void> { co_return; }());
    voids.push_back([]() -> Task<void> {
      throw std::logic_error("void broken");
      co_return;
    }());
    auto done = co_await bounded(join_all(std::move(voids)));
    CO_ASSERT(done.size() == 2u);
    EXPECT_TRUE(done[0].has_value());
    CO_ASSERT(!done[1].has_value());
    EXPECT_EQ(what(done[1].error()), "void broken");
  }());
}

TEST(JoinAll, CancellingTheCallerCancelsEveryTaskAndKeepsWhatEachGave) {
  run([]() -> Task<void> {
    // Each task reports here just before it sleeps. Waiting for both reports makes sure that the
    // abort finds the two of them running.
    auto [started_tx, started] = unbounded_channel<int>();
    auto caller = [](UnboundedSender<int> s) -> Task<std::vector<std::expected<int, std::exception_ptr>>> {
      // The two tasks answer the cancellation differently: this one lets the exception of the
      // sleep escape, while keeper catches it and returns 7.
      auto sleeper = [](UnboundedSender<int> tx) -> Task<int> {
        (void)tx.send(0);
        co_await sleep(1h);
        co_return 0;
      };
      auto keeper = [](UnboundedSender<int> tx) -> Task<int> {
        (void)tx.send(1);
        try {
          co_await sleep(1h);
        } catch (const boost::system::system_error&) {
          // Hands back what it has.
        }
        co_return 7;
      };
      std::vector<Task<int>> tasks;
      tasks.push_back(sleeper(s));
      tasks.push_back(keeper(s));
      co_return co_await join_all(std::move(tasks));
    };
    auto handle = spawn(caller(std::move(started_tx)));
    // The reports may come in either order, so only their number matters.
    for (int i = 0; i < 2; ++i) CO_ASSERT((co_await bounded(started.recv())).has_value());
    handle.abort();
    auto joined = co_await bounded(handle.join());
    // The aborted caller still ends with a value: join_all collects what each task gave and
    // returns it, so the join holds the whole list and not an abort error.
    CO_ASSERT(joined.has_value());
    auto& results = *joined;
    CO_ASSERT(results.size() == 2u);
    CO_ASSERT(!results[0].has_value());
    EXPECT_EQ(what(results[0].error()), "operation_aborted");
    CO_ASSERT(results[1].has_value());
    EXPECT_EQ(*results[1], 7);
  }());
}

// With no tasks there is no completion that could wake the caller, so join_all has to finish by
// itself.
TEST(JoinAll, AnEmptyListGivesNoResults) {
  auto results = run(join_all(std::vector<Task<int>>{}));
  EXPECT_TRUE(results.empty());
}

}  // namespace
}  // namespace qavo::rt
