#pragma once
// Children to be killed together. A ChildSet holds running children without
// owning them (a contained one it keeps until everything under it is gone,
// and destroying the set ends that): each leaves by itself once reaped, and kill_all() sends
// SIGKILL to the process group of each one still there (the child alone when
// it leads no group), descendants that outlived the child's own exit
// included. Callable from any thread.
//
// A process does not take its children along when it ends, and the destructors
// that would kill them do not run at exit: end_children_at_exit() is for the
// host's last moment, killing what every Child with kill_on_drop would have.
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace qavo::proc {

class Child;

namespace detail {
struct ProcessState;
}

class ChildSet {
 public:
  ChildSet() = default;
  ChildSet(const ChildSet&) = delete;
  ChildSet& operator=(const ChildSet&) = delete;

  // A moved-from Child adds nothing.
  void add(const Child& child);
  // Kills every member's group; they stay members until reaped.
  void kill_all();
  // Blocking, for a host thread: waits until the process group of every
  // member whose program runs now has no process left (its leader reaped),
  // or `bound` passes. True when they all went.
  bool wait_groups_gone(std::chrono::milliseconds bound);

 private:
  friend class Command;
  void add_state(const std::shared_ptr<detail::ProcessState>& state);

  std::mutex mu_;  // also held by Command::spawn from the start to the joining
  std::vector<std::weak_ptr<detail::ProcessState>> members_;  // under mu_
  // Contained members (Command::contain) whose reaper has not left: what
  // their programs started lives while they are held here.
  std::vector<std::shared_ptr<detail::ProcessState>> kept_;  // under mu_
};

// Kills the group of every child still running that was spawned with
// kill_on_drop, and makes every later spawn fail ("process is exiting").
// For a host whose process is about to end.
void end_children_at_exit();

}  // namespace qavo::proc
