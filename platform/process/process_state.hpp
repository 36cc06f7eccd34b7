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

// The host's side of a child's reaper (reaper.hpp); every descriptor owned.
struct ReaperLink {
  pid_t pid = -1;
  int pidfd = -1;       // the reaper's, -1 when the kernel has none
  int status_fd = -1;   // the program's wait status arrives here, non-blocking
  int control_fd = -1;  // orders go here; closing it ends every process under the reaper
};

struct ProcessState {
  // Takes ownership of `pidfd` (-1 when the kernel has none).
  ProcessState(pid_t pid, bool own_group, int pidfd);
  // A program made by a reaper: its status comes from the reaper, and every
  // signal goes through it.
  ProcessState(pid_t pid, bool own_group, ReaperLink reaper);
  ~ProcessState();
  ProcessState(const ProcessState&) = delete;
  ProcessState& operator=(const ProcessState&) = delete;

  // The exit status once the child has exited, without reaping it.
  Expected<std::optional<ExitStatus>> poll();
  // Reaps the child once its exit has been seen; later calls do nothing.
  void reap();
  // True once reap() reaped it, or the status was lost to another wait.
  bool reaped();
  bool contained() const { return reaper_.pid > 0; }
  // True once the reaper has left (and is reaped): nothing under it is left.
  // Always true without one.
  bool reaper_gone();
  // The descriptor that becomes readable when the program ends.
  int exit_fd() const { return contained() ? reaper_.status_fd : pidfd; }
  Expected<void> signal_child(int sig);
  Expected<void> signal_group(int sig);

  const pid_t pid;
  const bool own_group;
  const int pidfd;

 private:
  std::optional<ExitStatus> read_reported();  // under mu_
  Expected<void> order(int sig, bool group);  // under mu_
  std::mutex mu_;
  std::optional<ExitStatus> status_;
  // The child cannot be waited for; ECHILD: reaped elsewhere or discarded,
  // its status_ then unknown. Its pid may be another process's by now.
  int lost_errno_ = 0;
  bool reaped_ = false;
  ReaperLink reaper_;
  bool reaper_reaped_ = false;
};

// Completes when the child has exited; honours the caller's cancellation.
rt::Task<Expected<ExitStatus>> wait_for_exit(std::shared_ptr<ProcessState> state);

// Waits for the exit on the runtime and reaps the child.
void reap_in_background(std::shared_ptr<ProcessState> state);

// Reaps a reaper once it has left; takes ownership of `pidfd`.
void reap_reaper_in_background(pid_t pid, int pidfd);

// Makes every later wait poll with a timer instead of a pidfd, as on kernels
// without pidfd_open; for tests of that path.
void use_pidfd_for_testing(bool on);

}  // namespace qavo::proc::detail
