#pragma once
// Runs a test's part in a child made by fork and gives back how it ended.
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "platform/base/sanitizers.hpp"

namespace qavo::testing {

// ThreadSanitizer ends a child that starts a thread after a fork of a
// process with threads (its die_after_fork): tests of such children skip.
inline constexpr bool kForkedChildrenStartThreads = !kThreadSanitizer;

// The allocator of g++ 12's AddressSanitizer does not hold its locks across
// a fork: a child made while another thread allocates may wait on one of
// them for ever. Tests that fork beside busy threads skip under it too.
inline constexpr bool kForkBesideBusyThreads = kForkedChildrenStartThreads && !kAddressSanitizer;

// Waits for `pid` for at most `bound`: its exit status (0: passed), a
// signal's number plus 100, or -1 when it did not end in time (it is killed
// and reaped then).
int wait_child(pid_t pid, std::chrono::milliseconds bound);

// Forks, runs `child` there and ends the child with its result (0: passed;
// 98 for an exception) without running any exit handler; gives what
// wait_child gives, -2 when fork failed.
template <class F>
int in_child(F child, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Ends with a parent that gave up on it and was ended in turn (a child
    // that forks a grandchild), so that nothing is left holding the test's
    // output.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(97);
    int code = 99;
    try {
      code = child();
    } catch (...) {
      code = 98;
    }
    ::_exit(code);
  }
  return pid < 0 ? -2 : wait_child(pid, bound);
}

}  // namespace qavo::testing
