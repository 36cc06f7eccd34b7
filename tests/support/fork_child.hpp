#pragma once
// Runs a test's part in a child made by fork and gives back how it ended.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>

namespace qavo::testing {

// ThreadSanitizer ends a child that starts a thread after a fork of a
// process with threads (its die_after_fork): tests of such children skip.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kForkedChildrenStartThreads = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kForkedChildrenStartThreads = false;
#else
inline constexpr bool kForkedChildrenStartThreads = true;
#endif
#else
inline constexpr bool kForkedChildrenStartThreads = true;
#endif

// Waits for `pid` for at most `bound`: its exit status (0: passed), a
// signal's number plus 100, or -1 when it did not end in time (it is killed
// and reaped then).
int wait_child(pid_t pid, std::chrono::milliseconds bound);

// Forks, runs `child` there and ends the child with its result (0: passed;
// 98 for an exception) without running any exit handler; gives what
// wait_child gives, -2 when fork failed.
template <class F>
int in_child(F child, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const pid_t pid = ::fork();
  if (pid == 0) {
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
