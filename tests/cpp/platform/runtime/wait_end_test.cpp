#include "platform/runtime/wait_end.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qavo::rt {
namespace {

using namespace std::chrono_literals;

// Polls `done` for at most ten seconds.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A wait with a check whose quiet-spell period is an hour, so that a check
// can only come from what the case does to it.
struct Waiting {
  std::shared_ptr<WaitEnd> end;
  std::atomic<int> checks{0};
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> times;  // of the checks
  std::atomic<bool> give_up{false};
  std::atomic<bool> returned{false};
  bool finished = false;
  pthread_t thread{};
  std::thread runner;

  explicit Waiting(std::chrono::milliseconds every = 100ms) {
    std::atomic<bool> ready{false};
    runner = std::thread([this, every, &ready] {
      thread = pthread_self();
      end = std::make_shared<WaitEnd>();
      ready = true;
      finished = end->wait({every, std::chrono::hours(1), [this] {
                              {
                                std::lock_guard lock(mu);
                                times.push_back(std::chrono::steady_clock::now());
                              }
                              ++checks;
                              return give_up.load();
                            }});
      returned = true;
    });
    while (!ready) std::this_thread::yield();
  }
  ~Waiting() {
    if (!returned) end->finish();
    runner.join();
  }
};

TEST(WaitEnd, AFinishedWaitReturnsWithoutChecking) {
  Waiting w;
  std::shared_ptr<WaitEnd> end = w.end;
  std::thread([end] { end->finish(); }).join();
  ASSERT_TRUE(eventually([&] { return w.returned.load(); }));
  EXPECT_TRUE(w.finished);
  EXPECT_EQ(w.checks.load(), 0);

  // Finished before the wait began, and without a check at all.
  WaitEnd done;
  done.finish();
  EXPECT_TRUE(done.wait());
}

// What wakes a sleeping wait: a signal handler that ran on its thread (Ctrl-C
// in the interpreter) checks at once; a ring checks at once the first time and
// then at most once per `every`, rings in between folded into one check; a
// ring that found no waiter goes to the next wait.
TEST(WaitEnd, ASignalOrARingRunsTheCheck) {
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGUSR1, &quiet, &before), 0);
  {
    Waiting w;
    ASSERT_TRUE(eventually([&] {
      if (w.checks.load() > 0) return true;
      pthread_kill(w.thread, SIGUSR1);  // again, in case it came before the sleep
      return false;
    }));
    EXPECT_FALSE(w.returned.load());
    w.give_up = true;
    pthread_kill(w.thread, SIGUSR1);
    ASSERT_TRUE(eventually([&] { return w.returned.load(); }));
    EXPECT_FALSE(w.finished);  // the check gave up
  }
  sigaction(SIGUSR1, &before, nullptr);

  {
    Waiting w(300ms);
    wake_a_waiting_thread();  // answered at once, whether the wait began yet or not
    ASSERT_TRUE(eventually([&] { return w.checks.load() == 1; }));
    for (int i = 0; i < 50; ++i) wake_a_waiting_thread();
    ASSERT_TRUE(eventually([&] { return w.checks.load() == 2; }));
    std::lock_guard lock(w.mu);
    EXPECT_GE(w.times[1] - w.times[0], 250ms);  // not before `every` had passed
  }
  // A ring while none waits is kept for the next wait, which looks at once:
  // what it is to look at may have come just before it began.
  wake_a_waiting_thread();
  Waiting late;
  EXPECT_TRUE(eventually([&] { return late.checks.load() == 1; }));
}

}  // namespace
}  // namespace qavo::rt
