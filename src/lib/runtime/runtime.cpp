#include "lib/runtime/runtime.hpp"

#include <atomic>

#include "lib/py/blocking.hpp"
#include "platform/process/child_set.hpp"

namespace binding::runtime {
namespace {

// The interpreter's last step: the process groups of tools still running
// (a shell a run or a queue left behind) would outlive the process, and no
// destructor runs to kill them. Needs no GIL.
void end_children() { qavo::proc::end_children_at_exit(); }

}  // namespace

void end_children_at_exit() {
  static std::atomic<bool> exit_hooked{false};
  if (!exit_hooked.exchange(true)) (void)Py_AtExit(&end_children);
}

std::optional<qavo::rt::Executor> get_runtime() {
  std::string failure = py::detail::ensure_runtime();
  if (!failure.empty()) {
    py::raise_internal(failure);
    return std::nullopt;
  }
  // Every session is opened through here, so no tool has run before this.
  end_children_at_exit();
  return qavo::rt::executor();
}

}  // namespace binding::runtime
