// Cancellation racing completion: each wait is raced many times against a
// timer or a token that fires at about the same moment, and the values that
// went through are counted: none may be lost, none may arrive twice.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <random>
#include <vector>

#include "helpers.hpp"
#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/rwlock.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/task_set.hpp"
#include "platform/runtime/time.hpp"

namespace qavo::rt {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::run;
using testing::yield_now;

constexpr int kValues = 3000;

// Every wait, blocked, raced with `||` against a short timer: the timer wins,
// and the primitive then works as if the wait had never been made.
TEST(Race, EveryWaitLosesCleanlyToATimer) {
  using namespace std::chrono_literals;
  auto lose = [](auto wait) -> Task<bool> {
    auto r = co_await (std::move(wait) || sleep(1ms));
    co_return r.index() == 1;
  };
  struct Case {
    const char* name;
    std::function<Task<void>()> check;
  };
  std::vector<Case> cases{
      {"channel recv",
       [&]() -> Task<void> {
         auto [tx, rx] = channel<int>(1);
         EXPECT_TRUE(co_await lose(rx.recv()));
         co_await tx.send(1);
         EXPECT_EQ(co_await rx.recv(), 1);
       }},
      {"channel send on a full channel",
       [&]() -> Task<void> {
         auto [tx, rx] = channel<int>(1);
         co_await tx.send(1);
         EXPECT_TRUE(co_await lose(tx.send(2)));
         EXPECT_EQ(co_await rx.recv(), 1);
         EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty) << "the lost send delivered its value";
         co_await tx.send(3);
         EXPECT_EQ(co_await rx.recv(), 3);
       }},
      {"oneshot recv",
       [&]() -> Task<void> {
         auto [tx, rx] = oneshot<int>();
         EXPECT_TRUE(co_await lose(rx.recv()));
         (void)tx.send(1);
         EXPECT_EQ(co_await rx.recv(), 1);
       }},
      {"broadcast recv",
       [&]() -> Task<void> {
         auto [tx, rx] = broadcast<int>(2);
         EXPECT_TRUE(co_await lose(rx.recv()));
         tx.send(1);
         EXPECT_EQ(*co_await rx.recv(), 1);
       }},
      {"mutex lock",
       [&]() -> Task<void> {
         Mutex<> m;
         auto held = co_await m.lock();
         EXPECT_TRUE(co_await lose(m.lock()));
         held.unlock();
         EXPECT_TRUE(m.try_lock().has_value());
       }},
      {"rwlock write and read",
       [&]() -> Task<void> {
         RwLock<> l;
         auto r = co_await l.read();
         EXPECT_TRUE(co_await lose(l.write()));
         EXPECT_TRUE(l.try_read().has_value()) << "the lost writer still holds back readers";
         auto w = l.try_write();
         EXPECT_FALSE(w.has_value());
         r.unlock();
         auto w2 = co_await l.write();
         EXPECT_TRUE(co_await lose(l.read()));
       }},
      {"semaphore acquire",
       [&]() -> Task<void> {
         Semaphore sem(1);
         EXPECT_TRUE(co_await lose(sem.acquire(2)));
         EXPECT_TRUE(sem.try_acquire(1).has_value()) << "the lost request still blocks the queue";
       }},
      {"token cancelled",
       [&]() -> Task<void> {
         CancellationToken t;
         EXPECT_TRUE(co_await lose(t.cancelled()));
         t.cancel();
         co_await t.cancelled();
       }},
      {"join",
       [&]() -> Task<void> {
         CancellationToken t;
         auto h = spawn([](CancellationToken tok) -> Task<int> {
           co_await tok.cancelled();
           co_return 2;
         }(t));
         EXPECT_TRUE(co_await lose(h.join()));
         t.cancel();
         EXPECT_EQ((co_await h.join()).value(), 2);
       }},
      {"join_next",
       [&]() -> Task<void> {
         CancellationToken t;
         TaskSet<int> set;
         set.spawn([](CancellationToken tok) -> Task<int> {
           co_await tok.cancelled();
           co_return 3;
         }(t));
         EXPECT_TRUE(co_await lose(set.join_next()));
         t.cancel();
         EXPECT_EQ((co_await set.join_next())->value(), 3);
       }},
      {"interval tick",
       [&]() -> Task<void> {
         Interval iv(1h);
         co_await iv.tick();
         EXPECT_TRUE(co_await lose(iv.tick()));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.check());
  }
}

// Short random delays around the time a wake takes to arrive.
class Jitter {
 public:
  explicit Jitter(unsigned seed) : rng_(seed) {}
  Clock::duration next() {
    return std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40)(rng_));
  }

 private:
  std::minstd_rand rng_;
};

// Sends 0 .. count-1, pausing a jittered moment before every `pause_every`th,
// and 2 ms before every `long_every`th (when given): long enough for a racer
// started after it to win, however the threads are scheduled.
Task<void> produce(Sender<int> tx, int count, unsigned seed, int pause_every = 3, int long_every = 0) {
  Jitter jitter(seed);
  for (int i = 0; i < count; ++i) {
    if (long_every > 0 && i % long_every == long_every - 1) {
      co_await sleep(std::chrono::milliseconds(2));
    } else if (i % pause_every == 0) {
      co_await sleep(jitter.next());
    }
    EXPECT_TRUE((co_await tx.send(i)).has_value());
  }
}

TEST(Race, RecvAgainstATimerWithTheAwaitableOperator) {
  auto got = run([]() -> Task<std::vector<int>> {
    auto [tx, rx] = channel<int>(1);
    auto producer = spawn(produce(std::move(tx), kValues, 1));
    Jitter jitter(2);
    std::vector<int> got;
    int timeouts = 0;
    for (;;) {
      auto r = co_await (rx.recv() || sleep(jitter.next()));
      if (r.index() == 1) {
        ++timeouts;
        continue;
      }
      auto v = std::get<0>(std::move(r));
      if (!v) break;
      got.push_back(*v);
    }
    co_await producer.join();
    EXPECT_GT(timeouts, 0) << "the race never went the timer's way";
    co_return got;
  }());
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kValues));
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[i], i);
}

TEST(Race, RecvAgainstATokenCancelledFromAnotherTask) {
  auto got = run([]() -> Task<std::vector<int>> {
    auto [tx, rx] = channel<int>(1);
    // A pause before every value: the consumer waits for its canceller each
    // round, so a producer that paused less would always be ahead of it, the
    // channel never empty when the receive starts, and nothing left to race.
    // Where one thread runs both sides the earlier timer always wins, so a
    // long pause now and then makes sure some cancellations win too.
    auto producer = spawn(produce(std::move(tx), kValues, 3, 1, 100));
    std::vector<int> got;
    Jitter jitter(4);
    int cancels = 0;
    for (;;) {
      CancellationToken token;
      auto canceller = spawn([](CancellationToken t, Clock::duration d) -> Task<void> {
        co_await sleep(d);
        t.cancel();
      }(token, jitter.next()));
      auto r = co_await with_cancel(token, rx.recv());
      co_await canceller.join();
      if (!r) {
        ++cancels;
        continue;
      }
      if (!*r) break;
      got.push_back(**r);
    }
    co_await producer.join();
    EXPECT_GT(cancels, 0);
    co_return got;
  }());
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kValues));
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[i], i);
}

TEST(Race, SendAgainstATimeoutIsNeverDuplicatedOrLost) {
  auto got = run([]() -> Task<std::vector<int>> {
    auto [tx, rx] = channel<int>(1);
    // Two producers on a one-slot channel, each retrying a send that timed
    // out: a retried value must arrive once.
    auto producer = [](Sender<int> s, int base, unsigned seed) -> Task<int> {
      Jitter jitter(seed);
      int elapsed = 0;
      for (int i = 0; i < kValues / 2; ++i) {
        for (;;) {
          auto r = co_await timeout(jitter.next(), s.send(base + i));
          if (r) break;
          ++elapsed;
        }
      }
      co_return elapsed;
    };
    auto a = spawn(producer(tx, 0, 5));
    auto b = spawn(producer(tx, kValues / 2, 6));
    { auto gone = std::move(tx); }
    std::vector<int> got;
    Jitter jitter(7);
    int i = 0;
    while (auto v = co_await rx.recv()) {
      got.push_back(*v);
      if (++i % 4 == 0) co_await sleep(jitter.next());
    }
    int elapsed = *co_await a.join() + *co_await b.join();
    EXPECT_GT(elapsed, 0) << "no send ever timed out";
    co_return got;
  }());
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kValues));
  std::vector<int> next{0, kValues / 2};
  for (int v : got) {
    int who = v < kValues / 2 ? 0 : 1;
    ASSERT_EQ(v, next[who]);
    ++next[who];
  }
}

TEST(Race, TimeoutThatFiresWhileTheOperationCompletes) {
  // A one-shot value and a join, each awaited under a limit close to the
  // moment the value arrives; when the limit wins, the value is still there.
  run([]() -> Task<void> {
    Jitter jitter(8);
    int elapsed_recv = 0, elapsed_join = 0;
    for (int i = 0; i < 1000; ++i) {
      auto [tx, rx] = oneshot<int>();
      auto sender = spawn([](OneshotSender<int> s, int v, Clock::duration d) -> Task<int> {
        co_await sleep(d);
        EXPECT_TRUE(s.send(v).has_value());
        co_return v;
      }(std::move(tx), i, jitter.next()));
      auto r = co_await timeout(jitter.next(), rx.recv());
      if (!r) {
        ++elapsed_recv;
        r = co_await testing::bounded(rx.recv());
      }
      EXPECT_EQ(*r, i);
      auto j = co_await timeout(jitter.next(), sender.join());
      if (!j) {
        ++elapsed_join;
        j = co_await testing::bounded(sender.join());
      }
      EXPECT_EQ(j->value(), i);
    }
    EXPECT_GT(elapsed_recv + elapsed_join, 0);
  }());
}

TEST(Race, MutexLockAgainstATimeoutNeverLeaksTheLock) {
  Mutex<int> m(0);
  std::atomic<int> inside{0};
  std::atomic<int> locked{0};
  auto worker = [](const Mutex<int>& mu, std::atomic<int>& in, std::atomic<int>& count,
                   unsigned seed) -> Task<void> {
    Jitter jitter(seed);
    for (int i = 0; i < 400; ++i) {
      auto g = co_await timeout(jitter.next(), mu.lock());
      if (!g) continue;
      EXPECT_EQ(in.fetch_add(1), 0) << "two holders at once";
      ++**g;
      if (i % 2) co_await yield_now();
      in.fetch_sub(1);
      count.fetch_add(1);
    }
  };
  run([&]() -> Task<void> {
    std::vector<JoinHandle<void>> tasks;
    for (unsigned s = 0; s < 8; ++s) tasks.push_back(spawn(worker(m, inside, locked, 10 + s)));
    for (auto& t : tasks) co_await t.join();
  }());
  auto g = m.try_lock();
  ASSERT_TRUE(g.has_value()) << "a cancelled lock() kept the mutex";
  EXPECT_EQ(**g, locked.load());
  EXPECT_GT(locked.load(), 0);
  EXPECT_LT(locked.load(), 8 * 400) << "no lock() ever timed out";
}

TEST(Race, SemaphoreAcquireAgainstATimeoutGivesEveryPermitBack) {
  Semaphore sem(3);
  std::atomic<int> in_use{0};
  auto worker = [](const Semaphore& s, std::atomic<int>& used, unsigned seed) -> Task<void> {
    Jitter jitter(seed);
    for (int i = 0; i < 300; ++i) {
      std::size_t n = 1 + i % 3;
      auto p = co_await timeout(jitter.next(), s.acquire(n));
      if (!p) continue;
      EXPECT_LE(used.fetch_add(static_cast<int>(n)) + static_cast<int>(n), 3);
      co_await yield_now();
      used.fetch_sub(static_cast<int>(n));
    }
  };
  run([&]() -> Task<void> {
    std::vector<JoinHandle<void>> tasks;
    for (unsigned s = 0; s < 8; ++s) tasks.push_back(spawn(worker(sem, in_use, 20 + s)));
    for (auto& t : tasks) co_await t.join();
  }());
  EXPECT_EQ(sem.available_permits(), 3u);
}

// An idle limit counts each wait made through step() on its own: waits that
// add up past the limit, and time spent outside step(), never trip it; one
// wait that outlasts it ends as Elapsed, and the task can wait again after.
TEST(Race, IdleLimitCountsEachWaitAlone) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::vector<Clock::duration> steps;  // the waits made through step()
    Clock::duration outside;             // slept before each step, unwatched
    std::vector<bool> elapsed;           // which steps end as Elapsed, then true once waited after it
  };
  const std::vector<Case> cases = {
      {"short waits past the limit in sum",
       {100ms, 100ms, 100ms, 100ms, 100ms},
       0ms,
       {false, false, false, false, false}},
      {"long pauses outside the waits", {1ms, 1ms}, 700ms, {false, false}},
      {"one wait outlasting the limit", {1ms, 1h}, 0ms, {false, true, true}},
  };
  for (const auto& c : cases) {
    auto got = run([](Case c) -> Task<std::vector<bool>> {
      std::vector<bool> elapsed;
      IdleLimit idle(300ms);
      auto body = [](IdleLimit idle, Case c, std::vector<bool>& out) -> Task<void> {
        for (auto d : c.steps) {
          co_await sleep(c.outside);
          auto r = co_await idle.step(sleep(d));
          out.push_back(!r.has_value());
          if (!r) {
            // The task still waits normally once the limit has passed.
            co_await sleep(1ms);
            out.push_back(true);
            co_return;
          }
        }
      };
      co_await with_idle_limit(idle, body(idle, c, elapsed));
      co_return elapsed;
    }(c));
    EXPECT_EQ(got, c.elapsed) << c.name;
  }
}

}  // namespace
}  // namespace qavo::rt
