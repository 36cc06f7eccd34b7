#pragma once
// Internal to the process layer: the shared record of one child process,
// outliving its Child while a wait or the background reaper still needs it.
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>

#include "platform/base/error.hpp"
#include "platform/process/child.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::proc::detail {

struct ProcessState {
  // Takes ownership of `pidfd` (-1 when the kernel has none).
  ProcessState(pid_t pid, bool own_group, int pidfd);
  ~ProcessState();
  ProcessState(const ProcessState&) = delete;
  ProcessState& operator=(const ProcessState&) = delete;

  // The exit status once the child has exited, without reaping it.
  Expected<std::optional<ExitStatus>> poll();
  // Reaps the child once its exit has been seen; later calls do nothing.
  void reap();
  // True once reap() reaped it, or the status was lost to another wait.
  bool reaped();
  Expected<void> signal_child(int sig);
  Expected<void> signal_group(int sig);

  const pid_t pid;
  const bool own_group;
  const int pidfd;

 private:
  std::mutex mu_;
  std::optional<ExitStatus> status_;
  // The child cannot be waited for; ECHILD: reaped elsewhere or discarded,
  // its status_ then unknown. Its pid may be another process's by now.
  int lost_errno_ = 0;
  bool reaped_ = false;
};

// Completes when the child has exited; honours the caller's cancellation.
rt::Task<Expected<ExitStatus>> wait_for_exit(std::shared_ptr<ProcessState> state);

// Waits for the exit on the runtime and reaps the child.
void reap_in_background(std::shared_ptr<ProcessState> state);

// Makes every later wait poll with a timer instead of a pidfd, as on kernels
// without pidfd_open; for tests of that path.
void use_pidfd_for_testing(bool on);

}  // namespace qavo::proc::detail
