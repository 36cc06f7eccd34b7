#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/runtime/channel.hpp"
#include "platform/runtime/cpu_count.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "platform/runtime/time.hpp"

namespace qavo::rt {
namespace {

TEST(Runtime, BlockOnRunsACoroutineAndReturnsItsValue) {
  auto v = block_on([]() -> Task<int> { co_return 41 + 1; }());
  EXPECT_EQ(v, 42);
  EXPECT_EQ(worker_count(), std::max(2u, available_cpus()));
}

TEST(Runtime, BlockOnFromAWorkerIsAnErrorNotADeadlock) {
  for (bool here : {false, true}) {
    auto what = block_on([](bool here) -> Task<std::string> {
      try {
        auto one = []() -> Task<int> { co_return 1; };
        here ? block_on_here(one()) : block_on(one());
      } catch (const BlockOnWorkerError& e) {
        co_return e.what();
      }
      co_return "no error";
    }(here));
    EXPECT_NE(what.find("worker thread"), std::string::npos) << (here ? "block_on_here" : "block_on");
  }
}

TEST(Runtime, SpawnBlockingRunsOffTheWorkersAndPassesExceptions) {
  auto on_worker = block_on(
      []() -> Task<bool> { co_return co_await spawn_blocking([] { return on_worker_thread(); }); }());
  EXPECT_FALSE(on_worker);
  EXPECT_THROW(block_on([]() -> Task<void> {
                 co_await spawn_blocking([]() -> void { throw std::runtime_error("boom"); });
               }()),
               std::runtime_error);
}

TEST(Runtime, BlockOnFromManyPlainThreadsAtOnce) {
  constexpr int kThreads = 32;
  constexpr int kCalls = 100;
  std::atomic<long> total{0};
  std::atomic<int> errors{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &total, &errors] {
        for (int i = 0; i < kCalls; ++i) {
          try {
            // Each call crosses tasks through a channel, so that the waits
            // and wakes of many block_on calls interleave.
            total += block_on([](int v) -> Task<int> {
              auto [tx, rx] = channel<int>(1);
              auto h =
                  spawn([](Sender<int> s, int x) -> Task<void> { co_await s.send(x); }(std::move(tx), v));
              auto got = co_await rx.recv();
              co_await h.join();
              co_return got.value_or(-1);
            }(t * kCalls + i));
          } catch (...) {
            ++errors;
          }
        }
      });
    }
  }
  EXPECT_EQ(errors.load(), 0);
  constexpr long kN = kThreads * kCalls;
  EXPECT_EQ(total.load(), kN * (kN - 1) / 2);
}

// The body runs on the calling thread; a task on the workers wakes it there,
// several times over one call, and again on the next call of the same thread.
TEST(Runtime, BlockOnHereRunsOnTheCallerAndIsWokenFromTheWorkers) {
  for (int round = 0; round < 3; ++round) {
    const auto caller = std::this_thread::get_id();
    auto [sum, on_caller] = block_on_here([](std::thread::id caller) -> Task<std::pair<int, bool>> {
      auto [tx, rx] = channel<int>(1);
      auto h = spawn([](Sender<int> s) -> Task<void> {
        for (int i = 1; i <= 10; ++i) co_await s.send(i);
      }(std::move(tx)));
      int total = 0;
      bool here = true;
      while (auto v = co_await rx.recv()) {
        total += *v;
        here = here && std::this_thread::get_id() == caller;
      }
      co_await h.join();
      co_return std::pair{total, here};
    }(caller));
    EXPECT_EQ(sum, 55);
    EXPECT_TRUE(on_caller);
  }
  EXPECT_THROW(block_on_here([]() -> Task<void> {
                 co_await spawn([]() -> Task<void> { co_return; }()).join();
                 throw std::runtime_error("boom");
               }()),
               std::runtime_error);
}

// Waits on `r` for a value that never comes: true once the wait is cancelled.
Task<bool> cancelled_recv(Receiver<int> r) {
  try {
    co_await r.recv();
  } catch (const boost::system::system_error&) {
    co_return true;
  }
  co_return false;
}

// The poll runs on the waiting thread while the body waits; its first true
// cancels the body's wait, which ends the body (here: with the cancellation
// it lets through), and the poll is not asked again. A body that ends first
// leaves the poll unasked past its end.
TEST(Runtime, BlockOnPollCancelsTheWaitingBody) {
  for (bool here : {false, true}) {
    auto [tx, rx] = channel<int>(1);  // never sent on: the body waits for good
    const auto caller = std::this_thread::get_id();
    std::atomic<int> asked{0};
    bool on_caller = true;
    WaitPoll poll{std::chrono::milliseconds(1), std::chrono::milliseconds(1), [&] {
                    on_caller = on_caller && std::this_thread::get_id() == caller;
                    return ++asked == 3;
                  }};
    auto body = cancelled_recv(std::move(rx));
    const bool cancelled = here ? block_on_here(std::move(body), poll) : block_on(std::move(body), poll);
    EXPECT_TRUE(cancelled) << (here ? "block_on_here" : "block_on");
    EXPECT_EQ(asked.load(), 3);
    EXPECT_TRUE(on_caller);
    (void)tx;
  }
  {
    // Never quiet for long enough to give the reactor up, the waiting
    // thread stays in epoll, which has no time limit of its own: its look
    // still comes once per `idle`.
    auto [tx, rx] = channel<int>(1);
    std::atomic<int> looks{0};
    WaitPoll rare{std::chrono::hours(1), std::chrono::milliseconds(1), [&] { return ++looks == 3; }};
    auto body = cancelled_recv(std::move(rx));
    EXPECT_TRUE(block_on(std::move(body), rare));
    EXPECT_EQ(looks.load(), 3);
    (void)tx;
  }
  std::atomic<int> asked{0};
  WaitPoll never{std::chrono::milliseconds(1), std::chrono::milliseconds(1), [&] { return ++asked, false; }};
  EXPECT_EQ(block_on([]() -> Task<int> { co_return 7; }(), never), 7);
  EXPECT_EQ(block_on_here([]() -> Task<int> { co_return 8; }(), never), 8);
}

// The calling thread serves the runtime while it waits: the body starts on
// it before any worker is woken, and what the body waits for in the reactor
// (here a timer) resumes it there, the caller having taken the reactor from
// the worker that waited in it. Its poll runs there as on a thread outside
// the workers (so a blocking call of its own may block), and a body that
// ends on another thread (a send from outside the runtime resumes it on a
// worker) lets the caller go, wherever it waits.
TEST(Runtime, BlockOnLendsTheCallingThreadToItsBody) {
  using namespace std::chrono_literals;
  for (int round = 0; round < 3; ++round) {
    const auto caller = std::this_thread::get_id();
    auto [started_here, resumed_here] = block_on([](std::thread::id caller) -> Task<std::pair<bool, bool>> {
      const bool started = std::this_thread::get_id() == caller && on_worker_thread();
      co_await sleep(20ms);
      co_return std::pair{started, std::this_thread::get_id() == caller};
    }(caller));
    EXPECT_TRUE(started_here) << round;
    EXPECT_TRUE(resumed_here) << round;
  }

  std::atomic<int> asked{0};
  std::atomic<bool> nested_ok{false};
  WaitPoll poll{std::chrono::milliseconds(1), std::chrono::milliseconds(1), [&] {
                  if (asked++ == 0) {
                    nested_ok = !on_worker_thread() && block_on([]() -> Task<int> { co_return 5; }()) == 5;
                  }
                  return false;
                }};
  EXPECT_EQ(block_on(
                []() -> Task<int> {
                  co_await sleep(30ms);
                  co_return 6;
                }(),
                poll),
            6);
  EXPECT_GE(asked.load(), 2);
  EXPECT_TRUE(nested_ok.load());
  EXPECT_FALSE(on_worker_thread());

  for (bool with_poll : {false, true}) {
    auto [tx, rx] = oneshot<int>();
    std::jthread sender([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(30ms);
      tx.send(9);
    });
    WaitPoll quiet{std::chrono::milliseconds(5), std::chrono::milliseconds(5), [] { return false; }};
    auto receive = [](OneshotReceiver<int> r) -> Task<int> { co_return (co_await r.recv()).value_or(-1); };
    EXPECT_EQ(block_on(receive(std::move(rx)), with_poll ? quiet : WaitPoll{}), 9) << with_poll;
  }
}

// A brief blocking job runs in place on the thread of the one caller
// waiting in block_on, and on the pool while another caller waits too (its
// thread could be running that caller's work); a failure comes through
// either way.
TEST(Runtime, ABriefBlockingJobRunsOnItsCallersThreadUnlessAnotherWaits) {
  auto where = []() -> Task<std::pair<std::thread::id, bool>> {
    co_return co_await spawn_blocking_brief([] {
      return std::pair{std::this_thread::get_id(), on_pool_thread()};
    });
  };
  auto [thread, pooled] = block_on(where());
  EXPECT_EQ(thread, std::this_thread::get_id());
  EXPECT_FALSE(pooled);
  EXPECT_THROW(block_on([]() -> Task<void> {
                 co_await spawn_blocking_brief([]() -> void { throw std::runtime_error("boom"); });
               }()),
               std::runtime_error);

  auto [go_tx, go_rx] = oneshot<int>();
  std::atomic<bool> waiting{false};
  std::jthread other([&, rx = std::move(go_rx)]() mutable {
    block_on([](OneshotReceiver<int> r, std::atomic<bool>& w) -> Task<void> {
      w = true;
      (void)co_await r.recv();
    }(std::move(rx), waiting));
  });
  while (!waiting) std::this_thread::yield();
  auto [thread2, pooled2] = block_on(where());
  EXPECT_NE(thread2, std::this_thread::get_id());
  EXPECT_TRUE(pooled2);
  (void)go_tx.send(1);
}

}  // namespace
}  // namespace qavo::rt

namespace qavo::rt {
namespace {

// Spins on its worker until `done` holds, for at most a few seconds; true when
// it saw `done`. A worker busy like this runs nothing else meanwhile.
bool spin_until(const std::atomic<bool>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done.load() && std::chrono::steady_clock::now() < give_up) {
  }
  return done.load();
}

// A handler that runs long on one worker holds up no other task: another
// worker takes over the timers and I/O, whether the long handler is what a
// timer woke (it runs on the thread that was waiting for the timers) or
// queued work waits behind it, and also when it begins just after short
// hold-ups, while the watchdog's expiry for one of those is still to come.
TEST(Runtime, ALongHandlerHoldsUpNoOtherTasksTimersOrQueuedWork) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool after_a_timer;  // the loop starts when a timer of its own fires
    bool spawn_first;    // the other task is spawned by the looping task itself
    // Short handlers woken by timers this far apart come first (none at 0):
    // the watchdog's timer follows them differently when they come close
    // together, some way apart or far apart, and must still catch the loop.
    std::chrono::microseconds short_apart{0};
  };
  for (const Case& c : {Case{"a loop woken by a timer, another task's timer", true, false},
                        Case{"a loop that spawned the other task just before", false, true},
                        Case{"a loop just after short hold-ups 0.05 ms apart", false, false, 50us},
                        Case{"a loop just after short hold-ups 0.5 ms apart", false, false, 500us},
                        Case{"a loop just after short hold-ups 3 ms apart", false, false, 3ms}}) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    const bool saw = block_on([](Case c, std::shared_ptr<std::atomic<bool>> done) -> Task<bool> {
      // Its start is queued either way: by a timer, or by a post to itself.
      auto other = [](std::shared_ptr<std::atomic<bool>> done, std::chrono::microseconds nap) -> Task<void> {
        if (nap.count() > 0) {
          co_await sleep(nap);
        } else {
          co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        }
        done->store(true);
      };
      auto looping = spawn([](Case c, std::shared_ptr<std::atomic<bool>> done, auto other) -> Task<bool> {
        if (c.short_apart.count() > 0) {
          for (int i = 0; i < 4; ++i) co_await sleep(c.short_apart);
        }
        if (c.after_a_timer) co_await sleep(1ms);
        // After short handlers, the other task's timer is set only now, so
        // that it comes due while this loop runs.
        std::optional<JoinHandle<void>> spawned;
        if (c.spawn_first) spawned.emplace(spawn(other(done, 0us)));
        if (c.short_apart.count() > 0) spawned.emplace(spawn(other(done, 5000us)));
        co_return spin_until(*done);
      }(c, done, other));
      std::optional<JoinHandle<void>> side;
      if (!c.spawn_first && c.short_apart.count() == 0) side.emplace(spawn(other(done, 5000us)));
      auto saw = co_await looping.join();
      if (side) (void)co_await side->join();
      co_return saw.value_or(false);
    }(c, done));
    EXPECT_TRUE(saw) << c.name;
  }
}

// Work queued together from a worker is spread over the workers: each task
// here (its start queued by its first wait) then waits, on its worker, for
// all of them to have started.
TEST(Runtime, WorkQueuedTogetherRunsOnSeveralWorkersAtOnce) {
  const unsigned n = worker_count();
  const bool all = block_on([](unsigned n) -> Task<bool> {
    auto started = std::make_shared<std::atomic<unsigned>>(0);
    auto all_in = std::make_shared<std::atomic<bool>>(false);
    std::vector<JoinHandle<bool>> tasks;
    for (unsigned i = 0; i < n; ++i) {
      tasks.push_back(spawn([](unsigned n, auto started, auto all_in) -> Task<bool> {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        if (started->fetch_add(1) + 1 == n) all_in->store(true);
        co_return spin_until(*all_in);
      }(n, started, all_in)));
    }
    bool ok = true;
    for (auto& t : tasks) ok = (co_await t.join()).value_or(false) && ok;
    co_return ok;
  }(n));
  EXPECT_TRUE(all) << n << " workers";
}

// A worker keeps Asio's recycled memory on its call stack while it runs
// queued handlers; Asio must still not take it for a thread that runs the
// io_context, or what it defers or posts there would wait in a queue of
// that thread's own that nobody runs.
TEST(Runtime, WorkHandedToTheIoContextFromAQueuedHandlerRuns) {
  for (bool deferred : {false, true}) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    const bool in_io = block_on([](bool deferred, std::shared_ptr<std::atomic<bool>> ran) -> Task<bool> {
      // Run from the scheduler's queue, not inside a visit to the reactor.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      auto& io = static_cast<boost::asio::io_context&>(
          boost::asio::query(executor(), boost::asio::execution::context));
      const bool running_io = io.get_executor().running_in_this_thread();
      auto fn = [ran] { ran->store(true); };
      if (deferred) {
        boost::asio::defer(io.get_executor(), std::move(fn));
      } else {
        boost::asio::post(io.get_executor(), std::move(fn));
      }
      co_return running_io;
    }(deferred, ran));
    EXPECT_FALSE(in_io) << (deferred ? "defer" : "post");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ran->load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    EXPECT_TRUE(ran->load()) << (deferred ? "defer" : "post");
  }
}

// Two jobs posted back to back, the first waiting for the second: each must
// get a thread of its own, or the first stalls the second forever.
TEST(Runtime, BlockingJobsPostedTogetherEachGetAThread) {
  for (int round = 0; round < 200; ++round) {
    std::promise<void> second_ran;
    auto second = second_ran.get_future().share();
    std::promise<bool> first_done;
    auto done = first_done.get_future();
    post_blocking([second, &first_done] {
      first_done.set_value(second.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
    });
    post_blocking([&second_ran] { second_ran.set_value(); });
    ASSERT_TRUE(done.get()) << "round " << round;
  }
}

}  // namespace
}  // namespace qavo::rt
