/*
 * Ties a started process to its pipes and passes each question or signal on to the shared
 * ProcessState. Destruction and move assignment both go through release(), which gives the process
 * up. A null state_ marks a Child without a process, and wait(), try_wait() and the kill calls
 * then answer ECHILD.
 */
#include "platform/process/child.hpp"

#include <cerrno>

#include "platform/process/os_error.hpp"
#include "platform/process/process_state.hpp"

namespace qavo::proc {
namespace {

// A moved-from Child has no process.
rt::Task<Expected<ExitStatus>> no_child() { co_return std::unexpected(detail::os_error(ECHILD)); }

}  // namespace

Child::Child(std::shared_ptr<detail::ProcessState> state, PipeWriter in, PipeReader out, PipeReader err,
             bool kill_on_drop)
    : state_(std::move(state)),
      stdin_(std::move(in)),
      stdout_(std::move(out)),
      stderr_(std::move(err)),
      kill_on_drop_(kill_on_drop) {}

Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The old child is given up first, while its own pipes and kill_on_drop_ are still in place;
    // the self check keeps an object from releasing the child it is to keep.
    release();
    state_ = std::move(other.state_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    kill_on_drop_ = other.kill_on_drop_;
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  if (!state_) return;
  // Leaves state_ null, so a second release() returns at the check above.
  auto state = std::move(state_);
  auto polled = state->poll();
  // A failed poll counts as not running: no signal is sent and the state is reaped directly below.
  bool running = polled && !*polled;
  if (running && kill_on_drop_) (void)state->signal_group(SIGKILL);
  // Our ends close first, so a child left running sees the end of its input.
  stdin_.close();
  stdout_.close();
  stderr_.close();
  if (running) {
    detail::reap_in_background(std::move(state));
  } else {
    state->reap();  // exited: the zombie goes at once; lost: nothing to do
  }
}

pid_t Child::pid() const { return state_ ? state_->pid : -1; }

std::optional<pid_t> Child::pgid() const {
  if (!state_ || !state_->own_group) return std::nullopt;
  return state_->pid;
}

rt::Task<Expected<ExitStatus>> Child::wait() {
  if (!state_) return no_child();
  return detail::wait_for_exit(state_);
}

Expected<std::optional<ExitStatus>> Child::try_wait() {
  if (!state_) return std::unexpected(detail::os_error(ECHILD));
  return state_->poll();
}

Expected<void> Child::kill() {
  if (!state_) return std::unexpected(detail::os_error(ECHILD));
  return state_->signal_child(SIGKILL);
}

Expected<void> Child::kill_group(int signal) {
  if (!state_) return std::unexpected(detail::os_error(ECHILD));
  return state_->signal_group(signal);
}

}  // namespace qavo::proc
