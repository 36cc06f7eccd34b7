/*
 * Polls a child process until it ends or its time is up, then folds the outcome into one int.
 */
#include "support/fork_child.hpp"

#include <sys/wait.h>

#include <csignal>
#include <thread>

namespace qavo::testing {

int wait_child(pid_t pid, std::chrono::milliseconds bound) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Exit code 3 gives 3; a child ended by SIGKILL (9) gives 109.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

}  // namespace qavo::testing
