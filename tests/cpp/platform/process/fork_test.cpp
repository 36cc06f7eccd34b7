// A child made by fork spawns programs of its own, whatever a thread of its
// parent held at the fork.
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "platform/process/exit_registry.hpp"
#include "platform/process/run.hpp"
#include "process_test_support.hpp"
#include "support/fork_child.hpp"

namespace qavo::proc {
namespace {

using namespace test_support;

bool echoes(const char* word) {
  auto out = block_on(run(bash(std::string("echo ") + word)));
  return out && out->status.success() && out->out == std::string(word) + "\n";
}

TEST(Fork, AChildSpawnsThoughTheExitRegistryWasLockedAtTheFork) {
  if (!qavo::testing::kForkedChildrenStartThreads) GTEST_SKIP() << "not under ThreadSanitizer";
  ASSERT_TRUE(echoes("parent"));  // the parent's registry is made and in use
  // Held as the exit hook holds it, across the fork.
  std::promise<void> locked, forked;
  std::thread holder([&] {
    std::unique_lock lock(detail::exit_registry().spawning);
    locked.set_value();
    forked.get_future().wait();
  });
  locked.get_future().wait();
  const int child = qavo::testing::in_child([] { return echoes("child") ? 0 : 1; });
  forked.set_value();
  holder.join();
  EXPECT_EQ(child, 0) << "-1: the child's spawn waited for the parent's lock";
  EXPECT_TRUE(echoes("parent again"));
}

}  // namespace
}  // namespace qavo::proc
