#pragma once
// Helpers shared by the process tests.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/command.hpp"
#include "platform/runtime/runtime.hpp"

namespace qavo::proc::test_support {

using namespace std::chrono_literals;

inline Command bash(std::string script) {
  Command c("bash");
  c.arg("-c").arg(std::move(script));
  return c;
}

template <class T>
T block_on(rt::Task<T> task) {
  return rt::block_on(std::move(task));
}

// A timer used as the other side of a race, never as synchronisation.
inline rt::Task<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Polls `done` until it holds or the bound passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// True once no process of the group is left, zombies included. Orphans of the
// group are reparented to this process, which must be a subreaper (see
// ProcessGroupTest), and are reaped here as init would.
inline bool group_gone(pid_t pgid) {
  bool gone = eventually([pgid] {
    while (::waitpid(-pgid, nullptr, WNOHANG) > 0) {
    }
    return ::kill(-pgid, 0) < 0 && errno == ESRCH;
  });
  if (!gone) ::kill(-pgid, SIGKILL);  // leave nothing behind after a failure
  return gone;
}

// True once every process is gone and reaped (a zombie still answers kill 0).
inline bool reaped(std::vector<pid_t> pids) {
  return eventually([&pids] {
    std::erase_if(pids, [](pid_t pid) { return ::kill(pid, 0) < 0 && errno == ESRCH; });
    return pids.empty();
  });
}

// Tests that check a whole process group is gone. Killed descendants of a
// child are orphans whose parent died with them; this process adopts them as
// a subreaper so that group_gone() can reap them, whatever init does.
class ProcessGroupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  static void TearDownTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

}  // namespace qavo::proc::test_support
