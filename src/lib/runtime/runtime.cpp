#include "lib/runtime/runtime.hpp"

#include <atomic>
#include <cstdint>

#include "lib/py/blocking.hpp"
#include "platform/process/child_set.hpp"
#include "platform/runtime/fork.hpp"

namespace binding::runtime {
namespace {

// The fork generation of the process that hooked the exit.
std::atomic<std::uint64_t> g_hooked_in{0};

// The interpreter's last step: the process groups of tools still running
// (a shell a run or a queue left behind) would outlive the process, and no
// destructor runs to kill them. Needs no GIL. A child made by fork inherits
// the hook and the list of the parent's tools, which are not its own to end.
void end_children() {
  if (g_hooked_in.load() == qavo::rt::fork_generation()) qavo::proc::end_children_at_exit();
}

}  // namespace

void end_children_at_exit() {
  static std::atomic<bool> exit_hooked{false};
  if (exit_hooked.exchange(true)) return;
  g_hooked_in.store(qavo::rt::fork_generation());
  (void)Py_AtExit(&end_children);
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
