#pragma once
// Internal to the process layer: the creation of one child process, the step
// of Command::spawn that runs in the new process before it executes the
// program. The child is killed by the kernel as soon as this process dies
// (a parent-death SIGKILL set before the exec), so that no tool outlives a
// host that was killed without a chance to end its children.
#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/fs/fd.hpp"

namespace qavo::proc::detail {

// What one standard stream of the child becomes.
struct StreamPlan {
  enum class Kind { keep, dup, null } kind = Kind::keep;
  int fd = -1;  // for dup: a descriptor above 2 (close-on-exec), dup2'd onto the stream
};

struct LaunchPlan {
  const char* exe = nullptr;  // an absolute path, or one relative to the child's cwd
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  StreamPlan streams[3];
  const char* cwd = nullptr;  // none: the parent's
  bool own_group = false;     // the child leads a new process group
  // A Landlock ruleset the child restricts itself to, no_new_privs set
  // first, as its last step before the exec; -1: none.
  int landlock_ruleset = -1;
  // Both set: the child is made by a reaper of its own (reaper.cpp), which
  // writes to `reaper_status` and takes orders from `reaper_control`; these
  // are the reaper's ends, close-on-exec, above 2.
  int reaper_status = -1;
  int reaper_control = -1;
};

struct Launched {
  pid_t pid = -1;     // the program's process
  pid_t reaper = -1;  // its reaper, when the plan asked for one
};

// Starts the child; it runs the program with every signal at its default
// action and none blocked. A failure before the exec (the chdir, the exec
// itself) is the error with the system's errno, the failed child reaped.
// With a reaper, `host_status` is the host's end of the status pipe: the
// program's pid is read from it.
Expected<Launched> launch(const LaunchPlan& plan, int host_status = -1);

// Whether children can be made through a reaper in this build (not under
// ThreadSanitizer, which models no process made without fork()).
bool reapers_available();

// `fd` moved above 2 (close-on-exec) when it is one of the standard streams,
// which this process may run without: a descriptor the child dup2's onto its
// own number would keep close-on-exec, and one a later dup2 replaces is lost.
Expected<fs::Fd> above_stdio(fs::Fd fd);

}  // namespace qavo::proc::detail
