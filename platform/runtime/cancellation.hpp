#pragma once
// Explicit cancellation: a shared flag that tasks check or await. Copies share
// the flag; a child token is cancelled with its parent, never the reverse.
#include <memory>

#include "platform/runtime/task.hpp"

namespace qavo::rt {

class CancellationToken {
 public:
  CancellationToken();

  // Sets the flag (for good) and wakes every waiter, children included.
  void cancel() const;
  bool is_cancelled() const;
  // A token cancelled when this one is (already cancelled if this one is).
  CancellationToken child_token() const;
  // Completes once the token is cancelled; throws operation_aborted when this
  // wait itself is cancelled.
  Task<void> cancelled() const;

  struct State;

 private:
  explicit CancellationToken(std::shared_ptr<State> st) : state_(std::move(st)) {}
  std::shared_ptr<State> state_;
};

}  // namespace qavo::rt
