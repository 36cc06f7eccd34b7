// A child made by fork while the runtime is busy: it gets a runtime of its
// own that works, and the parent's keeps working.
#include "platform/runtime/fork.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "helpers.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"
#include "support/fork_child.hpp"

namespace qavo::rt {
namespace {

using namespace std::chrono_literals;
using qavo::testing::in_child;

// What the child runs on its runtime: a blocking job, a timer, a time limit
// passing, and a wait on the calling thread.
int use_the_runtime() {
  const pid_t self = block_on([]() -> Task<pid_t> {
    co_await sleep(1ms);
    auto late = co_await timeout(5ms, sleep(10s));
    if (late) co_return -1;
    co_return co_await spawn_blocking([] { return ::getpid(); });
  }());
  if (self != ::getpid()) return 1;
  if (block_on_here([]() -> Task<int> { co_return 7; }()) != 7) return 2;
  return 0;
}

TEST(Fork, TheChildGetsARuntimeOfItsOwnWhileTheParentsIsBusy) {
  if (!qavo::testing::kForkBesideBusyThreads) GTEST_SKIP() << "not under the sanitizers (fork_child.hpp)";
  // The parent's workers, timers and pool threads are busy across the fork.
  std::atomic<bool> stop{false};
  auto busy = spawn([](std::atomic<bool>* stop) -> Task<int> {
    int rounds = 0;
    while (!stop->load()) {
      co_await sleep(1ms);
      co_await spawn_blocking([] { std::this_thread::sleep_for(1ms); });
      ++rounds;
    }
    co_return rounds;
  }(&stop));
  ASSERT_EQ(use_the_runtime(), 0);
  const std::uint64_t before = fork_generation();

  EXPECT_EQ(in_child([before] { return fork_generation() == before + 1 ? use_the_runtime() : 3; }), 0);
  // A grandchild too.
  EXPECT_EQ(in_child([] { return use_the_runtime() == 0 ? in_child(&use_the_runtime) : 4; }), 0);

  EXPECT_EQ(fork_generation(), before);
  EXPECT_EQ(use_the_runtime(), 0);
  stop = true;
  auto rounds = testing::run(busy.join());
  ASSERT_TRUE(rounds.has_value());
  EXPECT_GT(*rounds, 0);
}

struct Guarded {
  std::mutex mu;
};

TEST(Fork, APerProcessValueHeldByAnotherThreadAtTheForkIsFreshInTheChild) {
  static PerProcess<Guarded> value;
  Guarded* parents = &value.get();
  std::promise<void> locked, forked;
  std::thread holder([&] {
    std::lock_guard lock(parents->mu);
    locked.set_value();
    forked.get_future().wait();
  });
  locked.get_future().wait();
  const int child = in_child([&] {
    Guarded& mine = value.get();
    if (&mine == parents) return 1;
    if (!mine.mu.try_lock()) return 2;
    mine.mu.unlock();
    return &value.get() == &mine ? 0 : 3;
  });
  forked.set_value();
  holder.join();
  EXPECT_EQ(child, 0);
  EXPECT_EQ(&value.get(), parents);
}

// A reporter whose copy, once armed, waits: report_task_failure copies the
// reporter under its lock, so the lock stays held meanwhile.
struct HeldCopy {
  static inline std::atomic<bool> armed{false}, copying{false}, release{false};
  HeldCopy() = default;
  HeldCopy(const HeldCopy&) {
    if (!armed) return;
    copying = true;
    while (!release) std::this_thread::yield();
  }
  void operator()(std::string_view) const {}
};

TEST(Fork, TheTaskFailureReporterCanBeSetInAChildThoughItsLockWasHeldAtTheFork) {
  set_task_failure_reporter(HeldCopy{});
  HeldCopy::armed = true;
  std::thread reporting([] { report_task_failure("held while the process forks"); });
  const auto give_up = std::chrono::steady_clock::now() + testing::kBound;
  while (!HeldCopy::copying && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_TRUE(HeldCopy::copying);
  const int child = in_child([] {
    set_task_failure_reporter(nullptr);
    return 0;
  });
  HeldCopy::release = true;
  reporting.join();
  HeldCopy::armed = false;
  set_task_failure_reporter(nullptr);
  EXPECT_EQ(child, 0);
}

}  // namespace
}  // namespace qavo::rt
