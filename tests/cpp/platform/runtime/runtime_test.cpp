#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qavo::rt {
namespace {

TEST(Runtime, BlockOnRunsACoroutineAndReturnsItsValue) {
  auto v = block_on([]() -> Task<int> { co_return 41 + 1; }());
  EXPECT_EQ(v, 42);
  EXPECT_EQ(worker_count() % 2, 0u);
}

TEST(Runtime, BlockOnFromAWorkerIsAnErrorNotADeadlock) {
  auto what = block_on([]() -> Task<std::string> {
    try {
      block_on([]() -> Task<int> { co_return 1; }());
    } catch (const BlockOnWorkerError& e) {
      co_return e.what();
    }
    co_return "no error";
  }());
  EXPECT_NE(what.find("worker thread"), std::string::npos);
}

TEST(Runtime, SpawnBlockingRunsOffTheWorkersAndPassesExceptions) {
  auto on_worker = block_on([]() -> Task<bool> { co_return co_await spawn_blocking([] { return on_worker_thread(); }); }());
  EXPECT_FALSE(on_worker);
  EXPECT_THROW(block_on([]() -> Task<void> {
                 co_await spawn_blocking([]() -> void { throw std::runtime_error("boom"); });
               }()),
               std::runtime_error);
}

}  // namespace
}  // namespace qavo::rt
