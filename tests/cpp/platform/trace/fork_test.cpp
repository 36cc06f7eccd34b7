// A child made by fork while another thread was handing a record to the
// forwarder can still change its logging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/trace/forward.hpp"
#include "platform/trace/log.hpp"
#include "support/fork_child.hpp"

namespace qavo::trace {
namespace {

std::atomic<bool> g_forwarding{false};
std::atomic<bool> g_release{false};

// Holds the record (and so the outputs' lock) until released.
void held_forwarder(Level, std::string_view) {
  g_forwarding = true;
  while (!g_release) std::this_thread::yield();
}

TEST(TraceFork, AChildChangesItsLoggingThoughADispatchWasUnderWayAtTheFork) {
  set_forwarder(Level::Info, &held_forwarder);
  std::thread logging([] { info("held while the process forks", {}); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!g_forwarding && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_TRUE(g_forwarding);

  const int child = qavo::testing::in_child([] {
    set_forward_level(Level::Warn);
    set_forwarder(Level::Off, nullptr);
    return 0;
  });
  g_release = true;
  logging.join();
  set_forwarder(Level::Off, nullptr);
  EXPECT_EQ(child, 0);
}

}  // namespace
}  // namespace qavo::trace
