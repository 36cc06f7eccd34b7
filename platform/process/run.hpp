#pragma once
// Runs a program to its end and collects what it printed.
#include <chrono>
#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/process/child.hpp"
#include "platform/process/command.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::proc {

struct RunLimits {
  // Time allowed for the whole run; when it passes, the child's process group
  // is killed and the output read so far is returned with `timed_out`.
  std::optional<std::chrono::milliseconds> timeout;
};

struct Output {
  ExitStatus status;
  std::string out;  // standard output, when piped
  std::string err;  // standard error, when piped
  bool timed_out = false;
};

// Unset streams of `command` default to: standard input /dev/null, standard
// output and standard error piped. Completes when both pipes have ended and
// the child has exited. Cancelling the awaiting coroutine (its cancellation
// slot) kills the process group, reaps the child and yields an error.
rt::Task<Expected<Output>> run(Command command, RunLimits limits = {});

}  // namespace qavo::proc
