#pragma once
// The borrow flag of a binding object: any number of shared uses or one
// exclusive use at a time. A method that blocks keeps its borrow while the GIL
// is released, so a conflicting call from another thread fails at once
// instead of racing. Read and written with the GIL held only.
#include <optional>
#include <utility>

#include "lib/py/raise.hpp"

namespace py {

enum class Borrow { Shared, Exclusive, None };

struct BorrowFlag {
  int state = 0;  // > 0: shared uses; -1: exclusive use
};

class BorrowGuard {
 public:
  // Takes the borrow, or raises RuntimeError "Already borrowed" (exclusive
  // asked while in use) / "Already mutably borrowed" (shared asked while in
  // exclusive use) and returns nullopt.
  static std::optional<BorrowGuard> take(BorrowFlag& flag, Borrow mode) {
    switch (mode) {
      case Borrow::None: return BorrowGuard(nullptr, mode);
      case Borrow::Shared:
        if (flag.state < 0) return fail("Already mutably borrowed");
        ++flag.state;
        return BorrowGuard(&flag, mode);
      case Borrow::Exclusive:
        if (flag.state != 0) return fail("Already borrowed");
        flag.state = -1;
        return BorrowGuard(&flag, mode);
    }
    return std::nullopt;
  }

  BorrowGuard(BorrowGuard&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)), mode_(o.mode_) {}
  BorrowGuard& operator=(BorrowGuard&&) = delete;
  ~BorrowGuard() {
    if (flag_ == nullptr) return;
    if (mode_ == Borrow::Exclusive) {
      flag_->state = 0;
    } else {
      --flag_->state;
    }
  }

 private:
  BorrowGuard(BorrowFlag* flag, Borrow mode) : flag_(flag), mode_(mode) {}
  static std::optional<BorrowGuard> fail(const char* message) {
    raise_runtime_error(message);
    return std::nullopt;
  }
  BorrowFlag* flag_;
  Borrow mode_;
};

}  // namespace py
