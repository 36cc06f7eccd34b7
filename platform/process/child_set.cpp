#include "platform/process/child_set.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>

#include "platform/process/child.hpp"
#include "platform/process/exit_registry.hpp"
#include "platform/process/process_state.hpp"
#include "platform/runtime/fork.hpp"

namespace qavo::proc {

void ChildSet::add(const Child& child) {
  if (child.state_) add_state(child.state_);
}

void ChildSet::add_state(const std::shared_ptr<detail::ProcessState>& state) {
  std::lock_guard lock(mu_);
  // Members already reaped and released make room, so the set stays as small as what runs.
  std::erase_if(members_, [](const auto& m) { return m.expired(); });
  members_.push_back(state);
}

void ChildSet::kill_all() {
  std::vector<std::shared_ptr<detail::ProcessState>> alive;
  {
    std::lock_guard lock(mu_);
    for (const auto& m : members_)
      if (auto state = m.lock()) alive.push_back(std::move(state));
  }
  // A member reaped meanwhile is not signalled: its pid may be another's now.
  for (const auto& state : alive) (void)state->signal_group(SIGKILL);
}

bool ChildSet::wait_groups_gone(std::chrono::milliseconds bound) {
  std::vector<std::shared_ptr<detail::ProcessState>> running;
  {
    std::lock_guard lock(mu_);
    for (const auto& m : members_)
      if (auto state = m.lock()) running.push_back(std::move(state));
  }
  // Members that had ended before are not waited for: the jobs they left
  // may rightly go on.
  std::erase_if(running, [](const auto& s) { return s->reaped(); });
  // A member is gone once it is reaped and nothing answers for its group:
  // the group id cannot be handed out again while a process of it is left.
  const auto gone = [](detail::ProcessState& s) {
    if (!s.reaped()) return false;
    return ::kill(s.own_group ? -s.pid : s.pid, 0) < 0 && errno == ESRCH;
  };
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::erase_if(running, [&](const auto& s) { return gone(*s); });
    if (running.empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

namespace detail {

ExitRegistry& exit_registry() {
  static auto* registry = new rt::PerProcess<ExitRegistry>;  // deliberately leaked, see the header
  return registry->get();
}

}  // namespace detail

void end_children_at_exit() {
  auto& registry = detail::exit_registry();
  std::unique_lock closing(registry.spawning);
  registry.exiting = true;
  registry.children.kill_all();
}

}  // namespace qavo::proc
