#include "platform/runtime/thread_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "helpers.hpp"

namespace qavo::rt {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds or the tests' bound passes.
template <class F>
bool eventually(F done) {
  const auto give_up = std::chrono::steady_clock::now() + testing::kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(ThreadPool, ThreadsBeyondTheCoreEndOnceIdleAndThePoolGrowsAgain) {
  // Never destroyed, as a pool must be (its threads hold it).
  static auto* pool = new ThreadPool(16, 16, IdleThreads{.keep = 2, .after = 20ms});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Six jobs at once, each held until all have started: six threads.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto started = std::make_shared<std::atomic<int>>(0);
    std::vector<std::future<void>> ended;
    for (int i = 0; i < 6; ++i) {
      auto end = std::make_shared<std::promise<void>>();
      ended.push_back(end->get_future());
      ASSERT_TRUE(pool->post([released, started, end] {
        ++*started;
        released.wait();
        end->set_value();
      }));
    }
    ASSERT_TRUE(eventually([&] { return started->load() == 6; }));
    EXPECT_EQ(pool->thread_count(), 6u);
    release.set_value();
    for (auto& e : ended) ASSERT_EQ(e.wait_for(testing::kBound), std::future_status::ready);
    // The four beyond the core end; the core stays.
    ASSERT_TRUE(eventually([&] { return pool->thread_count() == 2; })) << pool->thread_count();
  }
  // What remains still serves.
  std::promise<std::thread::id> ran;
  ASSERT_TRUE(pool->post([&ran] { ran.set_value(std::this_thread::get_id()); }));
  auto on = ran.get_future();
  ASSERT_EQ(on.wait_for(testing::kBound), std::future_status::ready);
  EXPECT_NE(on.get(), std::this_thread::get_id());
  EXPECT_EQ(pool->thread_count(), 2u);
}

}  // namespace
}  // namespace qavo::rt
