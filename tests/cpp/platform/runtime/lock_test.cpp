// Async mutex, reader-writer lock and semaphore: exclusion under contention
// (with the guard held across suspensions) and the order of waiters.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "helpers.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/rwlock.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/spawn.hpp"

namespace qavo::rt {
namespace {

using testing::bounded;
using testing::kPendingFor;
using testing::run;
using testing::yield_now;

// Each increment is a read, a suspension and a write, so a second task let in between would lose
// an update and leave the total short.
TEST(Mutex, ExcludesUnderContentionWhileHeldAcrossSuspensions) {
  Mutex<long> counter(0);
  std::atomic<int> inside{0};
  run([&]() -> Task<void> {
    std::vector<JoinHandle<void>> tasks;
    for (int t = 0; t < 16; ++t) {
      // The lambda captures nothing and takes references as parameters: the closure is a temporary
      // that dies with this statement, while parameters live in the coroutine's frame. The
      // referenced objects outlive the tasks because every task is joined before run() returns.
      tasks.push_back(spawn([](const Mutex<long>& m, std::atomic<int>& in) -> Task<void> {
        for (int i = 0; i < 200; ++i) {
          auto g = co_await m.lock();
          EXPECT_EQ(in.fetch_add(1), 0);
          long seen = *g;
          co_await yield_now();  // another task would run here if it could get in
          *g = seen + 1;
          // Must come before the guard is destroyed at the end of the iteration, or the next
          // holder could still see 1 and fail its check.
          in.fetch_sub(1);
        }
      }(counter, inside)));
    }
    for (auto& t : tasks) co_await t.join();
  }());
  auto g = counter.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(**g, 16 * 200);
}

TEST(Mutex, TryLockFailsWhileHeldAndAWaiterGetsTheLockOnRelease) {
  run([]() -> Task<void> {
    Mutex<> m;
    auto g = co_await m.lock();
    EXPECT_FALSE(m.try_lock().has_value());
    auto waiter = spawn([](const Mutex<>& mu) -> Task<void> { auto held = co_await mu.lock(); }(m));
    // The elapsed limit shows the waiter is blocked. It ends only this wait, not the task, so the
    // same handle is joined again below.
    auto early = co_await timeout(kPendingFor, waiter.join());
    EXPECT_FALSE(early.has_value());
    g.unlock();
    EXPECT_TRUE((co_await bounded(waiter.join())).has_value());
    // The waiter's guard died with its coroutine, so after the join nobody holds the mutex.
    EXPECT_TRUE(m.try_lock().has_value());
  }());
}

TEST(RwLock, ReadersShareWritersExclude) {
  RwLock<std::vector<int>> lock;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  run([&]() -> Task<void> {
    std::vector<JoinHandle<void>> tasks;
    for (int t = 0; t < 12; ++t) {
      tasks.push_back(spawn([](const RwLock<std::vector<int>>& l, std::atomic<int>& r, std::atomic<int>& w,
                               int id) -> Task<void> {
        for (int i = 0; i < 150; ++i) {
          // For any i, exactly 3 of the 12 ids satisfy this, so the tasks make 3 * 150 = 450
          // writes in total, although a single task makes 37 or 38.
          if ((id + i) % 4 == 0) {
            auto g = co_await l.write();
            EXPECT_EQ(w.fetch_add(1), 0);
            EXPECT_EQ(r.load(), 0);
            g->push_back(id);
            co_await yield_now();
            w.fetch_sub(1);
          } else {
            auto g = co_await l.read();
            r.fetch_add(1);
            EXPECT_EQ(w.load(), 0);
            auto size = g->size();
            co_await yield_now();
            // The reference is read again after the suspension; a writer let in meanwhile would
            // have appended an element.
            EXPECT_EQ(g->size(), size) << "written under a read lock";
            r.fetch_sub(1);
          }
        }
      }(lock, readers, writers, t)));
    }
    for (auto& t : tasks) co_await t.join();
  }());
  auto g = lock.try_write();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ((*g)->size(), 12u * 150 / 4);
}

// Whether the storm above ever overlaps two readers depends on the
// scheduler; here a second reader must get in while the first holds on.
TEST(RwLock, ASecondReaderGetsInWhileTheFirstHoldsItsGuard) {
  run([]() -> Task<void> {
    RwLock<int> lock(7);
    auto first = co_await lock.read();
    auto second = spawn([](const RwLock<int>& l) -> Task<int> {
      auto g = co_await l.read();
      co_return *g;
    }(lock));
    auto seen = co_await bounded(second.join());
    EXPECT_TRUE(seen.has_value()) << "a reader waited for another reader";
    EXPECT_EQ(seen.value_or(0), 7);
  }());
}

TEST(RwLock, AWaitingWriterHoldsBackLaterReaders) {
  run([]() -> Task<void> {
    RwLock<int> lock(1);
    auto r1 = co_await lock.read();
    // The guard is a temporary released at the end of this statement, leaving r1 as the only read
    // hold when the writer arrives.
    EXPECT_TRUE(lock.try_read().has_value());  // readers share while no writer waits
    auto writer = spawn([](const RwLock<int>& l) -> Task<void> {
      auto g = co_await l.write();
      *g = 2;
    }(lock));
    // Besides showing that the writer is blocked, this wait gives it time to start and queue;
    // without it, the try_read below could run before any writer waits.
    auto early = co_await timeout(kPendingFor, writer.join());
    EXPECT_FALSE(early.has_value());
    EXPECT_FALSE(lock.try_read().has_value()) << "a reader overtook the waiting writer";
    { auto done = std::move(r1); }
    EXPECT_TRUE((co_await bounded(writer.join())).has_value());
    auto r2 = co_await lock.read();
    EXPECT_EQ(*r2, 2);
  }());
}

TEST(Semaphore, NeverHandsOutMorePermitsThanItHas) {
  Semaphore sem(3);
  std::atomic<int> in_use{0};
  run([&]() -> Task<void> {
    std::vector<JoinHandle<void>> tasks;
    for (int t = 0; t < 20; ++t) {
      tasks.push_back(spawn([](const Semaphore& s, std::atomic<int>& used, int id) -> Task<void> {
        for (int i = 0; i < 100; ++i) {
          // Requests alternate between 1 and 2 permits, and neighbouring ids are out of step: task
          // 0 starts with 1, task 1 with 2.
          std::size_t n = 1 + (id + i) % 2;
          auto p = co_await s.acquire(n);
          EXPECT_EQ(p.count(), n);
          // fetch_add returns the old count, so n is added again to get the new one: 1 in use plus
          // a request for 2 gives 3, the most allowed. The count drops before the permits do, so
          // it never exceeds what is really held.
          EXPECT_LE(used.fetch_add(static_cast<int>(n)) + static_cast<int>(n), 3);
          co_await yield_now();
          used.fetch_sub(static_cast<int>(n));
        }
      }(sem, in_use, t)));
    }
    for (auto& t : tasks) co_await t.join();
  }());
  EXPECT_EQ(sem.available_permits(), 3u);
}

TEST(Semaphore, ALargeRequestWaitsForAddedPermitsAndIsNotOvertaken) {
  run([]() -> Task<void> {
    Semaphore sem(1);
    auto big = spawn([](const Semaphore& s) -> Task<std::size_t> {
      auto p = co_await s.acquire(3);
      co_return p.count();
    }(sem));
    auto early = co_await timeout(kPendingFor, big.join());
    EXPECT_FALSE(early.has_value());
    // One permit is free here, so only the queued request for 3 can make this fail.
    EXPECT_FALSE(sem.try_acquire(1).has_value()) << "a small request overtook the waiting large one";
    sem.add_permits(2);
    EXPECT_EQ((co_await bounded(big.join())).value(), 3u);
    // The 1 initial and 2 added permits all came back when the task's permit object was destroyed.
    EXPECT_EQ(sem.available_permits(), 3u);
  }());
}

}  // namespace
}  // namespace qavo::rt
