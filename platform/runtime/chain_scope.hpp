#pragma once
// ChainScope: while one lives on a runtime worker, the first coroutine that
// each wake reaches (when it runs on a strand of the runtime) is resumed on
// this thread once the scope ends, one after the other, instead of going
// through the scheduler's queue. Every wake's own resumption runs in one; a
// handler that wakes readers from inside a callback that must not run them
// (libcurl's) opens one around that callback's caller. Nested scopes leave
// the chain to the outermost. Elsewhere (off the workers) it does nothing.
namespace qavo::rt {

class ChainScope {
 public:
  ChainScope();
  ChainScope(const ChainScope&) = delete;
  ChainScope& operator=(const ChainScope&) = delete;
  ~ChainScope();

 private:
  bool outer_;
};

}  // namespace qavo::rt
