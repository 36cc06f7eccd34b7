#pragma once
// Internal to the process layer: every child spawned with kill_on_drop, for
// end_children_at_exit. A spawn holds `spawning` shared from its look at
// `exiting` to the child's registration, so no child slips past the end.
#include <shared_mutex>

#include "platform/process/child_set.hpp"

namespace qavo::proc::detail {

struct ExitRegistry {
  std::shared_mutex spawning;
  bool exiting = false;  // under spawning
  ChildSet children;
};

// Never destroyed: runtime threads may still spawn while statics go at exit.
// One per process: a child made by fork starts with none of its parent's
// children (they are not its own to end) and locks no parent's thread held.
ExitRegistry& exit_registry();

}  // namespace qavo::proc::detail
