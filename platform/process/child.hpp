#pragma once
// A started child process: its pipes, its exit status, and signals to it or
// to its process group.
//
// The first spawn makes this process ignore SIGPIPE, so that a write to a
// pipe whose reader has gone fails with EPIPE instead of ending the process
// (the Python interpreter does the same). Children start with every signal at
// its default disposition and an empty signal mask.
//
// An exited child stays a zombie until its Child is destroyed: its process id
// (which is also its group id) cannot be reused meanwhile, so kill() and
// kill_group() never reach a stranger.
#include <sys/types.h>

#include <csignal>
#include <memory>
#include <optional>

#include "platform/base/error.hpp"
#include "platform/process/pipe.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::proc {

// How a child ended: at most one of the two is set. Neither is when the
// status was lost: the child was reaped by another wait of this process,
// or the kernel discarded its status because SIGCHLD is ignored.
struct ExitStatus {
  std::optional<int> code;    // the program exited with this status
  std::optional<int> signal;  // this signal ended it
  bool known() const { return code || signal; }
  // An unknown status counts as success, as a lost status does for
  // Python's subprocess: the program ran and nothing says it failed.
  bool success() const { return code == 0 || !known(); }
};

namespace detail {
struct ProcessState;
}

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  // With kill_on_drop, a program still running is killed (its group when it
  // leads one). The child is reaped in the background, never blocking. No
  // operation may be pending on a pipe still held here (pipes moved out are
  // not touched).
  ~Child();

  pid_t pid() const;
  // The process group id when the child leads its own group.
  std::optional<pid_t> pgid() const;

  // The parent's ends of the standard streams. A stream that was not piped is
  // a closed pipe. Each may be moved out to an owner of its own.
  PipeWriter& stdin_pipe() { return stdin_; }
  PipeReader& stdout_pipe() { return stdout_; }
  PipeReader& stderr_pipe() { return stderr_; }

  // Completes when the program has exited, without holding a thread; the
  // status is kept, so later calls return it at once. Cancellable through the
  // awaiting coroutine's cancellation slot (the child keeps running).
  rt::Task<Expected<ExitStatus>> wait();
  // The status once the program has exited, nullopt while it runs.
  Expected<std::optional<ExitStatus>> try_wait();

  // SIGKILL to the child alone. Callable from any thread.
  Expected<void> kill();
  // `signal` to every process of the child's group, descendants included
  // (the child alone when it has no group of its own). Callable from any
  // thread; succeeds when nothing is left to signal.
  Expected<void> kill_group(int signal = SIGKILL);

 private:
  friend class Command;
  friend class ChildSet;
  Child(std::shared_ptr<detail::ProcessState> state, PipeWriter in, PipeReader out, PipeReader err,
        bool kill_on_drop);
  void release();

  std::shared_ptr<detail::ProcessState> state_;
  PipeWriter stdin_;
  PipeReader stdout_;
  PipeReader stderr_;
  bool kill_on_drop_ = true;
};

}  // namespace qavo::proc
